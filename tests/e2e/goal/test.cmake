# Drives the real zelpar binary in tmux against the operator stand-in program, in a temporary git
# project; reads the index database back with SQLite and may start the reference MCP servers
# under Node.
include(${CMAKE_SOURCE_DIR}/tests/support/zelpar_e2e.cmake)
