# Pull-source throughput: the file tailer and the Prometheus scraper into a
# real store, against the store writer's own rate for the same records.
if(TARGET skw_test_support)
  add_executable(pull_throughput ${CMAKE_CURRENT_LIST_DIR}/pull_throughput.cc)
  target_link_libraries(pull_throughput PRIVATE skw_pull skw_storage skw_netutil skw_test_support skw_bench_flags)
endif()
