# Installs the build under a staging directory (DESTDIR, so nothing outside it is written) with
# an explicit prefix, and checks the plug-in landed where browsers look under that prefix.
#   cmake -DBUILD=<build dir> -DOUT=<scratch dir> -P check_install.cmake
set(prefix /opt/tarsel-install-check)
file(REMOVE_RECURSE "${OUT}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${OUT}/stage
          ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()
set(expected "${OUT}/stage${prefix}/lib/mozilla/plugins/plumo-plugin.so")
if(NOT EXISTS "${expected}")
  message(FATAL_ERROR "plumo-plugin.so is not at <prefix>/lib/mozilla/plugins; the install said:\n${out}")
endif()
file(REMOVE_RECURSE "${OUT}")
