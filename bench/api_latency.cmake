# API query latency with and without ingestion at full rate (needs the test
# support library).
if(TARGET skw_test_support)
  add_executable(api_latency ${CMAKE_CURRENT_LIST_DIR}/api_latency.cc)
  target_link_libraries(api_latency PRIVATE skw_bench_support)
endif()
