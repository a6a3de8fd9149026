# Dashboard routes' latency on stores of 1M and 5M logs, idle and under full
# ingestion (needs the test support library).
if(TARGET skw_test_support)
  add_executable(dashboard_latency ${CMAKE_CURRENT_LIST_DIR}/dashboard_latency.cc)
  target_link_libraries(dashboard_latency PRIVATE skw_bench_support skw_storage)
endif()
