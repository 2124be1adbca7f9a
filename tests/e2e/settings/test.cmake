# The settings commands of the real zelpar binary in tmux; links only GoogleTest.
set_property(TARGET ${TEST_TARGET} PROPERTY LINK_LIBRARIES GTest::gmock GTest::gtest GTest::gtest_main)
add_dependencies(${TEST_TARGET} zelpar zelpar-operator-stand-in)
target_compile_definitions(${TEST_TARGET} PRIVATE ZELPAR_EXE="$<TARGET_FILE:zelpar>"
                           ZELPAR_STAND_IN_EXE="$<TARGET_FILE:zelpar-operator-stand-in>")
