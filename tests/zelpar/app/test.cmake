# The command-line tests run the built executable.
add_dependencies(${TEST_TARGET} zelpar)
