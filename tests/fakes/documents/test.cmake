# The stand-in's text documents, fetched through the HTTP client layer; links no library of
# the system, so it builds without the core library.
set_property(TARGET ${TEST_TARGET} PROPERTY LINK_LIBRARIES platform_http GTest::gmock GTest::gtest GTest::gtest_main)
set(TEST_DEPS operator_stand_in)
add_dependencies(${TEST_TARGET} zelpar-operator-stand-in)
target_compile_definitions(${TEST_TARGET} PRIVATE
  ZELPAR_STAND_IN_EXE="$<TARGET_FILE:zelpar-operator-stand-in>")
target_compile_options(${TEST_TARGET} PRIVATE -Wno-missing-field-initializers)  # designated initializers
