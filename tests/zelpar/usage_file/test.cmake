# A small program that appends usage records, for the tests of several writers at once.
if(NOT TARGET usage_file_appender)
  add_executable(usage_file_appender ${CMAKE_CURRENT_LIST_DIR}/appender/main.cpp)
  target_link_libraries(usage_file_appender PRIVATE zelpar_core)
  target_compile_options(usage_file_appender PRIVATE -Wno-mismatched-new-delete)
endif()
add_dependencies(${TEST_TARGET} usage_file_appender)
target_compile_definitions(${TEST_TARGET} PRIVATE USAGE_FILE_APPENDER="$<TARGET_FILE:usage_file_appender>")
target_compile_options(${TEST_TARGET} PRIVATE -Wno-mismatched-new-delete)
