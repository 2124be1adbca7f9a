# End-to-end tests drive programs in tmux; they link no library of the system, only GoogleTest.
set_property(TARGET ${TEST_TARGET} PROPERTY LINK_LIBRARIES GTest::gmock GTest::gtest GTest::gtest_main)
add_dependencies(${TEST_TARGET} tui_demo)
target_compile_definitions(${TEST_TARGET} PRIVATE TUI_DEMO="$<TARGET_FILE:tui_demo>")
