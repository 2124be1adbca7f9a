# Drives the real zelpar binary in tmux against the operator stand-in program, with the fake
# browser recording the pages it is asked to open; links no library of the system.
set_property(TARGET ${TEST_TARGET} PROPERTY LINK_LIBRARIES GTest::gmock GTest::gtest GTest::gtest_main)
add_dependencies(${TEST_TARGET} zelpar zelpar-operator-stand-in zelpar-fake-browser)
target_compile_definitions(${TEST_TARGET} PRIVATE
  ZELPAR_EXE="$<TARGET_FILE:zelpar>"
  ZELPAR_STAND_IN_EXE="$<TARGET_FILE:zelpar-operator-stand-in>"
  ZELPAR_FAKE_BROWSER_EXE="$<TARGET_FILE:zelpar-fake-browser>"
  ZELPAR_BUILD_VERSION="${PROJECT_VERSION}")
