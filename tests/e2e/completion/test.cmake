# Drives the real zelpar binary in tmux; links no library of the system, only GoogleTest.
set_property(TARGET ${TEST_TARGET} PROPERTY LINK_LIBRARIES GTest::gmock GTest::gtest GTest::gtest_main)
add_dependencies(${TEST_TARGET} zelpar)
target_compile_definitions(${TEST_TARGET} PRIVATE ZELPAR_EXE="$<TARGET_FILE:zelpar>")
