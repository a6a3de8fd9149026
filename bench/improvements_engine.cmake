# One improvements engine run over a full window, and the API's log query
# latency with and without engine runs (needs the test support library).
if(TARGET skw_test_support)
  add_executable(improvements_engine ${CMAKE_CURRENT_LIST_DIR}/improvements_engine.cc)
  target_link_libraries(improvements_engine PRIVATE skw_bench_support skw_api skw_improvements)
endif()
