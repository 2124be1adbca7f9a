# gumbo linked statically where the archive is installed: its calls between its own files then
# skip the shared library's indirections, a fifth of the parse's time.
find_library(GUMBO_ARCHIVE NAMES libgumbo.a HINTS ${GUMBO_LIBRARY_DIRS})
if(GUMBO_ARCHIVE)
  set(LAYER_DEPS platform_unicode platform_runtime Boost::headers ${GUMBO_ARCHIVE})
  target_include_directories(${LAYER_NAME} PUBLIC ${GUMBO_INCLUDE_DIRS})
else()
  set(LAYER_DEPS platform_unicode platform_runtime Boost::headers PkgConfig::GUMBO)
endif()
