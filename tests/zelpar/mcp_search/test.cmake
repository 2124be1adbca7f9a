# The MCP search and resource tools, the status report and "/mcp": the operator stand-in plays
# the search models; the scriptable stdio server (tests/platform/mcp/test.cmake) and the
# reference servers in tests/mcp_servers are the MCP servers.
set(TEST_DEPS operator_stand_in PkgConfig::SODIUM)
add_dependencies(${TEST_TARGET} mcp_fake_server)
target_compile_definitions(${TEST_TARGET} PRIVATE
  MCP_FAKE_SERVER="$<TARGET_FILE:mcp_fake_server>"
  MCP_SERVERS_DIR="${CMAKE_SOURCE_DIR}/tests/mcp_servers")
# g++ 12 misreads Asio's coroutine-frame allocator in coroutine lambdas as a mismatch.
target_compile_options(${TEST_TARGET} PRIVATE -Wno-mismatched-new-delete)
