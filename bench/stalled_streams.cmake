# Ingest rate with and without live-stream clients that never read (needs the
# test support library).
if(TARGET skw_test_support)
  add_executable(stalled_streams ${CMAKE_CURRENT_LIST_DIR}/stalled_streams.cc)
  target_link_libraries(stalled_streams PRIVATE skw_bench_support)
endif()
