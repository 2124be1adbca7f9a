# The scriptable stdio server is built by tests/platform/mcp/test.cmake; the reference servers
# live in tests/mcp_servers (installed by scripts/test).
add_dependencies(${TEST_TARGET} mcp_fake_server)
target_compile_definitions(${TEST_TARGET} PRIVATE
  MCP_FAKE_SERVER="$<TARGET_FILE:mcp_fake_server>"
  MCP_SERVERS_DIR="${CMAKE_SOURCE_DIR}/tests/mcp_servers")
# g++ 12 misreads Asio's coroutine-frame allocator in coroutine lambdas as a mismatch.
target_compile_options(${TEST_TARGET} PRIVATE -Wno-mismatched-new-delete)
