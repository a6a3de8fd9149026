# End-to-end tests of the real skerrywick-backend: the OpenTelemetry JS
# exporters send to its receivers, Node clients read the query API and the
# live streams, and the MCP bridge runs against it.
find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE AND TARGET skerrywick-backend AND TARGET skerrywick-mcp
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/@opentelemetry/exporter-logs-otlp-grpc"
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/@modelcontextprotocol/sdk")
  foreach(_part ingest lifecycle mcp)
    add_test(NAME e2e_backend_${_part}
             COMMAND ${NODE_EXECUTABLE} --test "${CMAKE_CURRENT_LIST_DIR}/backend_${_part}.test.mjs"
             WORKING_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}")
    set_tests_properties(e2e_backend_${_part} PROPERTIES
      ENVIRONMENT "SKERRYWICK_BACKEND_BIN=$<TARGET_FILE:skerrywick-backend>;SKERRYWICK_MCP_BIN=$<TARGET_FILE:skerrywick-mcp>"
      TIMEOUT 300)
  endforeach()
endif()
