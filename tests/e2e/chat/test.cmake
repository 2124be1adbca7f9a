# Drives the real zelpar binary in tmux against the operator stand-in program, in a temporary git
# project (the fixture of tests/e2e/goal/).
include(${CMAKE_SOURCE_DIR}/tests/support/zelpar_e2e.cmake)
