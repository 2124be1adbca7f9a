# The workflow commands on the application, against the operator stand-in; the quit tests start
# the scriptable MCP server of the MCP client's tests (built by tests/platform/mcp/test.cmake).
set(TEST_DEPS operator_stand_in PkgConfig::SODIUM)
add_dependencies(${TEST_TARGET} mcp_fake_server)
target_compile_definitions(${TEST_TARGET} PRIVATE
  MCP_FAKE_SERVER="$<TARGET_FILE:mcp_fake_server>")
# g++ 12 misreads Asio's coroutine-frame allocator in coroutine lambdas as a mismatch.
target_compile_options(${TEST_TARGET} PRIVATE -Wno-mismatched-new-delete)
target_compile_options(${TEST_TARGET} PRIVATE -Wno-missing-field-initializers)  # designated initializers
