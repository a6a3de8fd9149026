# Real browser pages (the system's headless Chromium, driven by puppeteer-core)
# against the real skerrywick-backend: pages of other sites and names rebound
# onto this machine are refused, pages of this machine are served. The test
# skips itself where no Chromium is installed.
if(NODE_EXECUTABLE AND TARGET skerrywick-backend
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/puppeteer-core"
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/@opentelemetry/exporter-logs-otlp-http"
   AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/node_modules/@modelcontextprotocol/sdk")
  add_node_tests(browser "SKERRYWICK_BACKEND_BIN=$<TARGET_FILE:skerrywick-backend>" 180 access)
endif()
