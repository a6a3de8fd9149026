# End-to-end ingestion: the real backend fed over OTLP/HTTP and OTLP/gRPC,
# against direct appends of the same rows (needs the test support library).
if(TARGET skw_test_support)
  add_executable(ingest_e2e ${CMAKE_CURRENT_LIST_DIR}/ingest_e2e.cc)
  target_link_libraries(ingest_e2e PRIVATE skw_bench_support skw_storage)
endif()
