# Target conventions, so that a new module or test needs no edit here:
#  - src/platform/<layer>/*.cpp is the static library platform_<layer>; the optional
#    src/platform/<layer>/layer.cmake sets LAYER_DEPS (targets it links publicly).
#  - src/zelpar/**/*.cpp is the one library of the system, zelpar_core.
#  - every folder under tests/ holding *_test.cpp files is one GoogleTest executable,
#    test_<folder path with underscores>; an optional test.cmake beside the tests sets
#    TEST_DEPS (extra targets) and runs after the executable exists (as ${TEST_TARGET}).

set(ZELPAR_SRC ${CMAKE_SOURCE_DIR}/src)
set(ZELPAR_PCH ${ZELPAR_SRC}/pch.hpp)

function(_zelpar_common target)
  target_include_directories(${target} PUBLIC ${ZELPAR_SRC})
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()

macro(zelpar_platform_layers)
  set(ZELPAR_PLATFORM_LAYERS "")
  file(GLOB _layer_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${ZELPAR_SRC}/platform/*)
  # Layers may depend on each other: declare all targets first, link afterwards.
  foreach(_dir IN LISTS _layer_dirs)
    if(NOT IS_DIRECTORY ${_dir})
      continue()
    endif()
    get_filename_component(_layer ${_dir} NAME)
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${_dir}/*.cpp ${_dir}/*.S)
    if(_srcs)
      add_library(platform_${_layer} STATIC ${_srcs})
      _zelpar_common(platform_${_layer})
    else()
      add_library(platform_${_layer} INTERFACE)
      target_include_directories(platform_${_layer} INTERFACE ${ZELPAR_SRC})
    endif()
    list(APPEND ZELPAR_PLATFORM_LAYERS platform_${_layer})
  endforeach()
  foreach(_dir IN LISTS _layer_dirs)
    if(NOT IS_DIRECTORY ${_dir})
      continue()
    endif()
    get_filename_component(_layer ${_dir} NAME)
    set(LAYER_DEPS "")
    set(LAYER_NAME platform_${_layer})
    if(EXISTS ${_dir}/layer.cmake)
      include(${_dir}/layer.cmake)
    endif()
    get_target_property(_type platform_${_layer} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY")
      target_link_libraries(platform_${_layer} INTERFACE ${LAYER_DEPS})
    else()
      target_link_libraries(platform_${_layer} PUBLIC ${LAYER_DEPS})
    endif()
  endforeach()
endmacro()

macro(zelpar_core_library)
  file(GLOB_RECURSE _core_srcs CONFIGURE_DEPENDS ${ZELPAR_SRC}/zelpar/*.cpp ${ZELPAR_SRC}/zelpar/*.S)
  add_library(zelpar_core STATIC ${ZELPAR_SRC}/pch.cpp ${_core_srcs})
  _zelpar_common(zelpar_core)
  target_link_libraries(zelpar_core PUBLIC
    ${ZELPAR_PLATFORM_LAYERS}
    Boost::headers nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt Threads::Threads
    PkgConfig::SQLITE3 PkgConfig::SODIUM ${HTTPLIB_LINK_LIBRARIES})
  target_precompile_headers(zelpar_core PRIVATE ${ZELPAR_PCH})
endmacro()

macro(zelpar_test_executables)
  file(GLOB_RECURSE _test_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
  set(_test_dirs "")
  foreach(_f IN LISTS _test_files)
    get_filename_component(_d ${_f} DIRECTORY)
    list(APPEND _test_dirs ${_d})
  endforeach()
  list(REMOVE_DUPLICATES _test_dirs)
  foreach(_d IN LISTS _test_dirs)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/tests ${_d})
    string(REPLACE "/" "_" _name "test_${_rel}")
    file(GLOB _srcs CONFIGURE_DEPENDS ${_d}/*.cpp)
    add_executable(${_name} ${_srcs})
    target_include_directories(${_name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${_name} PRIVATE
      ZELPAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZELPAR_BINARY_DIR="${CMAKE_BINARY_DIR}")
    if(_rel MATCHES "^platform/([^/]+)")
      target_link_libraries(${_name} PRIVATE platform_${CMAKE_MATCH_1})
    else()
      target_link_libraries(${_name} PRIVATE zelpar_core)
    endif()
    target_link_libraries(${_name} PRIVATE GTest::gmock GTest::gtest GTest::gtest_main)
    list(LENGTH _srcs _nsrcs)
    if(_nsrcs GREATER 2)
      target_precompile_headers(${_name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/test_pch.hpp)
    endif()
    set(TEST_DEPS "")
    set(TEST_TARGET ${_name})
    if(EXISTS ${_d}/test.cmake)
      include(${_d}/test.cmake)
    endif()
    target_link_libraries(${_name} PRIVATE ${TEST_DEPS})
    gtest_discover_tests(${_name}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endforeach()
endmacro()
