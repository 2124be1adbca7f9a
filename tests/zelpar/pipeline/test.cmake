# The goal pipeline's frame and the goal command, against the operator stand-in.
set(TEST_DEPS operator_stand_in PkgConfig::SODIUM)
# g++ 12 misreads Asio's coroutine-frame allocator in coroutine lambdas as a mismatch.
target_compile_options(${TEST_TARGET} PRIVATE -Wno-mismatched-new-delete)
target_compile_options(${TEST_TARGET} PRIVATE -Wno-missing-field-initializers)  # designated initializers
