# Ingestion rate and peak memory as the store grows to millions of logs and
# spans, the store as it is against the format and log ids of earlier builds.
if(TARGET skw_test_support)
  add_executable(ingest_growth ${CMAKE_CURRENT_LIST_DIR}/ingest_growth.cc)
  target_link_libraries(ingest_growth PRIVATE skw_bench_support skw_storage)
endif()
