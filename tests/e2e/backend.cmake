# End-to-end tests of the real skerrywick-backend: the OpenTelemetry JS
# exporters send to its receivers, Node clients read the query API and the
# live streams, and the MCP bridge runs against it.
if(NODE_EXECUTABLE AND TARGET skerrywick-backend AND TARGET skerrywick-mcp
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/@opentelemetry/exporter-logs-otlp-grpc"
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/@modelcontextprotocol/sdk")
  add_node_tests(backend
    "SKERRYWICK_BACKEND_BIN=$<TARGET_FILE:skerrywick-backend>;SKERRYWICK_MCP_BIN=$<TARGET_FILE:skerrywick-mcp>" 300
    ingest lifecycle mcp improvements)
endif()
