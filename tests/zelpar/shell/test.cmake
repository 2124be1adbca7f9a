# The check_command test drives the built program.
add_dependencies(${TEST_TARGET} check_command)
target_compile_definitions(${TEST_TARGET} PRIVATE CHECK_COMMAND="$<TARGET_FILE:check_command>")
