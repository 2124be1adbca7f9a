# The tests run against the local stand-in of the operator's services, with the fake browser.
set(TEST_DEPS operator_stand_in PkgConfig::SODIUM ZLIB::ZLIB)
add_dependencies(${TEST_TARGET} zelpar-fake-browser)
target_compile_definitions(${TEST_TARGET} PRIVATE
  ZELPAR_FAKE_BROWSER_EXE="$<TARGET_FILE:zelpar-fake-browser>")
# g++ 12 misreads Asio's coroutine-frame allocator in coroutine lambdas as a mismatch.
target_compile_options(${TEST_TARGET} PRIVATE -Wno-mismatched-new-delete)
