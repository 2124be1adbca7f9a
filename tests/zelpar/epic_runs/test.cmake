# The epic and goal-file commands and the unattended goal run, against the local stand-in of
# the operator's services, whose scripted relay replies play the models of whole goal runs.
set(TEST_DEPS operator_stand_in PkgConfig::SODIUM)
# g++ 12 misreads Asio's coroutine-frame allocator in coroutine lambdas as a mismatch.
target_compile_options(${TEST_TARGET} PRIVATE -Wno-mismatched-new-delete)
target_compile_options(${TEST_TARGET} PRIVATE -Wno-missing-field-initializers)  # designated initializers
