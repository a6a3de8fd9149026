# Shared pieces of the end-to-end benchmarks: the built backend and the load
# generator as child processes, a keep-alive client of the API. Needs the
# test support library (child processes, temporary folders, free ports).
if(TARGET skw_test_support)
  add_library(skw_bench_support STATIC ${CMAKE_CURRENT_LIST_DIR}/support/backend_run.cc
  ${CMAKE_CURRENT_LIST_DIR}/support/query_clients.cc)
  target_include_directories(skw_bench_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(skw_bench_support PRIVATE
    SKW_BACKEND_BIN="$<TARGET_FILE:skerrywick-backend>"
    SKW_OTLP_LOAD_BIN="$<TARGET_FILE:otlp_load>")
  target_link_libraries(skw_bench_support PUBLIC skw_bench_flags skw_test_support CURL::libcurl nlohmann_json::nlohmann_json)
  # The benchmarks start both programs: build them first.
  add_dependencies(skw_bench_support skerrywick-backend otlp_load)
endif()
