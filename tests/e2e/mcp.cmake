# End-to-end tests of skerrywick-mcp under the official MCP client (Node).
if(NODE_EXECUTABLE AND TARGET skerrywick-mcp
   AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/node_modules/@modelcontextprotocol/sdk")
  add_node_tests(mcp "SKERRYWICK_MCP_BIN=$<TARGET_FILE:skerrywick-mcp>" 180 tools startup raw limits)
endif()
