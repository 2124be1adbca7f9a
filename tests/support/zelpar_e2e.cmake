# What a test executable using zelpar_e2e.hpp's goal fixture needs: the real zelpar binary, the
# operator stand-in program and the fake browser built first and named to the test, the
# reference MCP servers' folder, and SQLite to read the project's index database back. Links no
# library of the system, only GoogleTest and SQLite. Included by a test folder's test.cmake.
set_property(TARGET ${TEST_TARGET} PROPERTY LINK_LIBRARIES GTest::gmock GTest::gtest GTest::gtest_main
             PkgConfig::SQLITE3)
add_dependencies(${TEST_TARGET} zelpar zelpar-operator-stand-in zelpar-fake-browser)
target_compile_definitions(${TEST_TARGET} PRIVATE
  ZELPAR_EXE="$<TARGET_FILE:zelpar>"
  ZELPAR_STAND_IN_EXE="$<TARGET_FILE:zelpar-operator-stand-in>"
  ZELPAR_FAKE_BROWSER_EXE="$<TARGET_FILE:zelpar-fake-browser>"
  MCP_SERVERS_DIR="${CMAKE_SOURCE_DIR}/tests/mcp_servers")
