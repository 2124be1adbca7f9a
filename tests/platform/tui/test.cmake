# A probe application that terminal_test.cpp runs on a pseudo-terminal.
add_executable(tui_probe ${CMAKE_CURRENT_LIST_DIR}/probe/tui_probe.cpp)
target_link_libraries(tui_probe PRIVATE platform_tui)
add_dependencies(${TEST_TARGET} tui_probe)
target_compile_definitions(${TEST_TARGET} PRIVATE TUI_PROBE="$<TARGET_FILE:tui_probe>")
set(TEST_DEPS util)
