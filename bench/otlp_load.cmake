# OTLP load generator: log and span batches over OTLP/HTTP and OTLP/gRPC,
# accepted records per second (against a running backend, or --self).
add_executable(otlp_load ${CMAKE_CURRENT_LIST_DIR}/otlp_load.cc)
target_link_libraries(otlp_load PRIVATE skw_otlp CURL::libcurl skw_bench_flags)
