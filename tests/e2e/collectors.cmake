# End-to-end tests of the collectors: supervised processes of the stand-in
# collector executable in the real backend, and collectors seen in the
# telemetry of the OpenTelemetry JS exporters.
if(NODE_EXECUTABLE AND TARGET skerrywick-backend
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/yaml"
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/@opentelemetry/exporter-logs-otlp-grpc")
  add_node_tests(collectors "SKERRYWICK_BACKEND_BIN=$<TARGET_FILE:skerrywick-backend>" 300 lifecycle map)
endif()
