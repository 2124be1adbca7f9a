# The check_command test drives the built program.
add_dependencies(${TEST_TARGET} check_command)
target_compile_definitions(${TEST_TARGET} PRIVATE CHECK_COMMAND="$<TARGET_FILE:check_command>")
# The differential test puts this stand-in under every command word it lets /bin/sh run; static,
# so that thousands of runs skip the dynamic loader (and without sanitizers, which cannot link
# statically).
add_executable(shell_argv_stub ${CMAKE_CURRENT_LIST_DIR}/stub/argv_stub.cpp)
target_compile_options(shell_argv_stub PRIVATE -fno-sanitize=all)
target_link_options(shell_argv_stub PRIVATE -fno-sanitize=all -static)
add_dependencies(${TEST_TARGET} shell_argv_stub)
target_compile_definitions(${TEST_TARGET} PRIVATE ARGV_STUB="$<TARGET_FILE:shell_argv_stub>")
# The grammar test loads this into /bin/sh to see what the shell does (stub/effects_preload.cpp).
add_library(shell_effects_preload SHARED ${CMAKE_CURRENT_LIST_DIR}/stub/effects_preload.cpp)
target_compile_options(shell_effects_preload PRIVATE -fno-sanitize=all)
target_link_options(shell_effects_preload PRIVATE -fno-sanitize=all)
target_link_libraries(shell_effects_preload PRIVATE dl)
add_dependencies(${TEST_TARGET} shell_effects_preload)
target_compile_definitions(${TEST_TARGET} PRIVATE EFFECTS_PRELOAD="$<TARGET_FILE:shell_effects_preload>")
