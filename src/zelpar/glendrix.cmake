# The sign-in page is assembled into the core library (.incbin), so the program needs no
# data file at run time. ccache never caches a source using .incbin, so a changed page rebuilds.
set(_zelpar_login_page ${CMAKE_SOURCE_DIR}/data/login_page.html)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/zelpar/login_page.S PROPERTIES
  COMPILE_DEFINITIONS "ZELPAR_LOGIN_PAGE_FILE=\"${_zelpar_login_page}\""
  OBJECT_DEPENDS ${_zelpar_login_page})

# Only the callback server's source includes cpp-httplib: it alone gets the library's compile
# definitions (so they match the Debian build), and the rest of the core keeps its
# precompiled header. The library itself is linked in cmake/Targets.cmake.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/zelpar/glendrix.cpp PROPERTIES
  COMPILE_OPTIONS "${HTTPLIB_CFLAGS_OTHER}"
  SKIP_PRECOMPILE_HEADERS ON)
