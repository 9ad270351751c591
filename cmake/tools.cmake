# quorvex_tool(TARGET): how every shipped tool is built and installed, in one place: the binary
# at the top of the build folder (where the scripts and the tests find it), installed into bin/,
# and linked as linking.cmake says.
function(quorvex_tool target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  quorvex_tool_linking(${target})
endfunction()
