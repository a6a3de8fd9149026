# Alerting and the dashboard in the real backend, fed by the OpenTelemetry
# exporters; a real SSE client (npm eventsource) reads the alert stream.
if(NODE_EXECUTABLE AND TARGET skerrywick-backend
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/@opentelemetry/exporter-logs-otlp-proto"
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/eventsource")
  add_node_tests(backend "SKERRYWICK_BACKEND_BIN=$<TARGET_FILE:skerrywick-backend>" 300 alerts dashboard)
endif()
