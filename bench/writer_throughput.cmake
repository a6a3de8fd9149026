# Writer throughput: the store's writer queue against direct appends through the DuckDB C API.
add_executable(writer_throughput ${CMAKE_CURRENT_LIST_DIR}/writer_throughput.cc)
target_link_libraries(writer_throughput PRIVATE skw_storage skw_bench_flags)
