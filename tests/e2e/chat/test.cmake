# Drives the real zelpar binary in tmux against the operator stand-in program, in a temporary git
# project (the fixture of tests/e2e/goal/). Links no library of the system, only GoogleTest and
# SQLite (which that fixture's header uses).
set_property(TARGET ${TEST_TARGET} PROPERTY LINK_LIBRARIES GTest::gmock GTest::gtest GTest::gtest_main
             PkgConfig::SQLITE3)
add_dependencies(${TEST_TARGET} zelpar zelpar-operator-stand-in zelpar-fake-browser)
target_compile_definitions(${TEST_TARGET} PRIVATE
  ZELPAR_EXE="$<TARGET_FILE:zelpar>"
  ZELPAR_STAND_IN_EXE="$<TARGET_FILE:zelpar-operator-stand-in>"
  ZELPAR_FAKE_BROWSER_EXE="$<TARGET_FILE:zelpar-fake-browser>"
  MCP_SERVERS_DIR="${CMAKE_SOURCE_DIR}/tests/mcp_servers")
