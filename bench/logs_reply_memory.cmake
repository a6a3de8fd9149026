# Backend memory while clients ask for every log record of a large store and
# never read the reply (needs the test support library).
if(TARGET skw_test_support)
  add_executable(logs_reply_memory ${CMAKE_CURRENT_LIST_DIR}/logs_reply_memory.cc)
  target_link_libraries(logs_reply_memory PRIVATE skw_bench_support skw_storage)
endif()
