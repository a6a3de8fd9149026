# End-to-end tests of pull sources: the stand-in Docker daemon checked
# against a real Docker client library, and the real backend tailing files,
# scraping a prom-client endpoint and following the stand-in's containers.
if(NODE_EXECUTABLE AND TARGET skerrywick-backend
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/dockerode"
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/prom-client")
  add_node_tests(pull
    "SKERRYWICK_BACKEND_BIN=$<TARGET_FILE:skerrywick-backend>;SKERRYWICK_FAKE_DOCKER_BIN=$<TARGET_FILE:fake_docker_server>"
    300 standin backend)
endif()
