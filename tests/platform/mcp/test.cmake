# The scriptable stdio server the client's tests talk to (also used by tests/zelpar/mcp).
if(NOT TARGET mcp_fake_server)
  add_executable(mcp_fake_server ${CMAKE_CURRENT_LIST_DIR}/fake_server/fake_server.cpp)
  target_link_libraries(mcp_fake_server PRIVATE nlohmann_json::nlohmann_json)
endif()
add_dependencies(${TEST_TARGET} mcp_fake_server)
target_compile_definitions(${TEST_TARGET} PRIVATE
  MCP_FAKE_SERVER="$<TARGET_FILE:mcp_fake_server>"
  MCP_SERVERS_DIR="${CMAKE_SOURCE_DIR}/tests/mcp_servers")
set(TEST_DEPS PkgConfig::HTTPLIB)
# g++ 12 misreads Asio's coroutine-frame allocator in coroutine lambdas as a mismatch.
target_compile_options(${TEST_TARGET} PRIVATE -Wno-mismatched-new-delete)
