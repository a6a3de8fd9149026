# End-to-end tests of skerrywick-mcp under the official MCP client (Node).
find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE AND TARGET skerrywick-mcp
   AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/node_modules/@modelcontextprotocol/sdk")
  foreach(_part tools startup raw)
    add_test(NAME e2e_mcp_${_part}
             COMMAND ${NODE_EXECUTABLE} --test "${CMAKE_CURRENT_SOURCE_DIR}/mcp_${_part}.test.mjs"
             WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    set_tests_properties(e2e_mcp_${_part} PROPERTIES
      ENVIRONMENT "SKERRYWICK_MCP_BIN=$<TARGET_FILE:skerrywick-mcp>"
      TIMEOUT 180)
  endforeach()
endif()
