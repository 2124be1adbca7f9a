# One test runs the developer tool run_tool as a program.
add_dependencies(${TEST_TARGET} run_tool)
target_compile_definitions(${TEST_TARGET} PRIVATE RUN_TOOL_PATH="$<TARGET_FILE:run_tool>")
# g++ 12 misreads Asio's coroutine-frame allocator in coroutine lambdas as a mismatch.
target_compile_options(${TEST_TARGET} PRIVATE -Wno-mismatched-new-delete)
