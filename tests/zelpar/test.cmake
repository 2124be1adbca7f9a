add_dependencies(${TEST_TARGET} zelpar)
