# What single hostile requests cost the running backend: memory growth and
# log written for a huge resource attribute and for concurrent 4 MiB gRPC
# requests of empty records, against ordinary requests in the same run.
if(TARGET skw_bench_support)
  add_executable(hostile_requests ${CMAKE_CURRENT_LIST_DIR}/hostile_requests.cc)
  target_link_libraries(hostile_requests PRIVATE skw_bench_support skw_otlp)
endif()
