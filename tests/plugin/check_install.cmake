# Installs the build under a staging directory (DESTDIR, so nothing outside it is written), with
# the prefix left at its default under two different homes (the home is the installing user's,
# read at install time, not the one the build was configured under), and once with an explicit
# prefix, and checks the plug-in landed where browsers look.
#   cmake -DBUILD=<build dir> -DOUT=<scratch dir> -P check_install.cmake
function(check_install stage home expected)
  file(REMOVE_RECURSE "${stage}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} HOME=${home}
            ${CMAKE_COMMAND} --install ${BUILD} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed (${rc}):\n${out}${err}")
  endif()
  if(NOT EXISTS "${stage}${expected}/plumo-plugin.so")
    message(FATAL_ERROR "plumo-plugin.so is not in ${expected}; the install said:\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE "${OUT}")
check_install("${OUT}/user1" /home/first-user /home/first-user/.mozilla/plugins)
check_install("${OUT}/user2" /home/second-user /home/second-user/.mozilla/plugins)
set(prefix /opt/tarsel-install-check)
check_install("${OUT}/prefix" /home/first-user "${prefix}/lib/mozilla/plugins" --prefix ${prefix})
file(REMOVE_RECURSE "${OUT}")
