# Runs scripts/try in tmux on the built tree (its build step then has nothing to do), and
# scripts/start with stand-ins for the installer, the build and the program.
include(${CMAKE_SOURCE_DIR}/tests/support/zelpar_e2e.cmake)
target_compile_definitions(${TEST_TARGET} PRIVATE ZELPAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
