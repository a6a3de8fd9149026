# End-to-end tests of the OTLP receivers under the OpenTelemetry JS exporters
# (gRPC, HTTP/protobuf, HTTP/JSON), against a small server that runs the
# receivers over an in-memory store.
add_executable(otlp_sink_server "${CMAKE_CURRENT_LIST_DIR}/otlp_sink_server.cc")
target_link_libraries(otlp_sink_server PRIVATE skw_otlp)

find_program(OPENSSL_EXECUTABLE openssl)
if(NODE_EXECUTABLE AND OPENSSL_EXECUTABLE
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/@opentelemetry/exporter-logs-otlp-grpc")
  add_node_tests(otlp "SKERRYWICK_OTLP_SINK_BIN=$<TARGET_FILE:otlp_sink_server>" 300 exporters)
endif()
