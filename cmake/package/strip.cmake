# CPack pre-build script: strips every shared object staged for the package, the way Debian's
# dh_strip does (unneeded symbols, the .comment and .note sections), so the package carries no
# debugging data.
file(GLOB_RECURSE _objects "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.so")
foreach(_object IN LISTS _objects)
  execute_process(
    COMMAND ${CPACK_TARSEL_STRIP} --strip-unneeded --remove-section=.comment
            --remove-section=.note ${_object}
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "strip failed for ${_object}")
  endif()
endforeach()
