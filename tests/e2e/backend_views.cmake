# Alerting in the real backend: the OpenTelemetry log exporters make the
# default rules fire; a real SSE client (npm eventsource) reads the stream.
if(NODE_EXECUTABLE AND TARGET skerrywick-backend
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/@opentelemetry/exporter-logs-otlp-proto"
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/eventsource")
  add_node_tests(backend "SKERRYWICK_BACKEND_BIN=$<TARGET_FILE:skerrywick-backend>" 300 alerts)
endif()
