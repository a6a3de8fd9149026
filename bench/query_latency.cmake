# Query latency of the store as logs grow (a table of milliseconds per query per size).
add_executable(query_latency ${CMAKE_CURRENT_LIST_DIR}/query_latency.cc)
target_link_libraries(query_latency PRIVATE skw_storage skw_bench_flags)
