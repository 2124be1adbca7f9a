# The deployment settings travel with the program: copied beside the built executable (so
# the program and the tests run from the build tree find them) and installed under
# share/zelpar, where the installed program looks for them.
set(ZELPAR_DEPLOYMENT_SOURCE ${CMAKE_SOURCE_DIR}/data/deployment.json)
if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(_zelpar_exe_dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
else()
  set(_zelpar_exe_dir ${CMAKE_BINARY_DIR})
endif()
add_custom_command(
  OUTPUT ${_zelpar_exe_dir}/deployment.json
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZELPAR_DEPLOYMENT_SOURCE}
          ${_zelpar_exe_dir}/deployment.json
  DEPENDS ${ZELPAR_DEPLOYMENT_SOURCE}
  COMMENT "Copying the deployment settings beside the executable")
add_custom_target(zelpar_deployment ALL DEPENDS ${_zelpar_exe_dir}/deployment.json)
add_dependencies(zelpar_core zelpar_deployment)
install(FILES ${ZELPAR_DEPLOYMENT_SOURCE} DESTINATION share/zelpar)
