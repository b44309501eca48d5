# Installs the build under a staging directory (DESTDIR, so nothing outside it is written), once
# with the prefix left at its default and once with an explicit prefix, and checks the plug-in
# landed where browsers look: the user's plug-in directory, then <prefix>/lib/mozilla/plugins.
#   cmake -DBUILD=<build dir> -DOUT=<scratch dir> -DUSER_DIR=<user plug-in dir> -P check_install.cmake
function(check_install stage expected)
  file(REMOVE_RECURSE "${stage}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${BUILD} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed (${rc}):\n${out}${err}")
  endif()
  if(NOT EXISTS "${stage}${expected}/plumo-plugin.so")
    message(FATAL_ERROR "plumo-plugin.so is not in ${expected}; the install said:\n${out}")
  endif()
endfunction()

if(NOT USER_DIR)
  message(FATAL_ERROR "USER_DIR (the user plug-in directory of the build) is not given")
endif()
file(REMOVE_RECURSE "${OUT}")
check_install("${OUT}/user" "${USER_DIR}")
set(prefix /opt/tarsel-install-check)
check_install("${OUT}/prefix" "${prefix}/lib/mozilla/plugins" --prefix ${prefix})
file(REMOVE_RECURSE "${OUT}")
