# The goal-file loader, the completion marks and the epic iteration, the last against the
# local stand-in of the operator's services, whose scripted relay replies play the models.
set(TEST_DEPS operator_stand_in PkgConfig::SODIUM)
# g++ 12 misreads Asio's coroutine-frame allocator in coroutine lambdas as a mismatch.
target_compile_options(${TEST_TARGET} PRIVATE -Wno-mismatched-new-delete)
