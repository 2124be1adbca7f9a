# Summary runs are tested against the local stand-in of the operator's services, whose match
# rules play the models whatever order the concurrent requests arrive in.
set(TEST_DEPS operator_stand_in PkgConfig::SODIUM)
# g++ 12 misreads Asio's coroutine-frame allocator in coroutine lambdas as a mismatch.
target_compile_options(${TEST_TARGET} PRIVATE -Wno-mismatched-new-delete)
