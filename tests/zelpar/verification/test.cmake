# The verification stages are tested against the local stand-in of the operator's services,
# whose scripted relay replies play the models, with real shell scripts as the project's test,
# lint and build commands.
set(TEST_DEPS operator_stand_in PkgConfig::SODIUM)
# g++ 12 misreads Asio's coroutine-frame allocator in coroutine lambdas as a mismatch.
target_compile_options(${TEST_TARGET} PRIVATE -Wno-mismatched-new-delete)
add_dependencies(${TEST_TARGET} zelpar)
