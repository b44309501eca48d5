# Installs the build under a staging directory (DESTDIR, so nothing outside it is written), with
# the prefix left at its default under two different homes (the home is the installing user's,
# read at install time, not the one the build was configured under), and once with an explicit
# prefix (also without HOME, which it then does not need), and checks the plug-in landed where
# browsers look. Without HOME and a prefix there is no user directory: the install stops and
# writes nothing.
#   cmake -DBUILD=<build dir> -DOUT=<scratch dir> -P check_install.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../support/check_refused_without_home.cmake)

# HOME=<home> for the install, or HOME unset for "".
function(home_setting home out)
  if(home STREQUAL "")
    set(${out} --unset=HOME PARENT_SCOPE)
  else()
    set(${out} HOME=${home} PARENT_SCOPE)
  endif()
endfunction()

function(check_install stage home expected)
  file(REMOVE_RECURSE "${stage}")
  home_setting("${home}" home_env)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${home_env} DESTDIR=${stage}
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
check_install("${OUT}/prefix-no-home" "" "${prefix}/lib/mozilla/plugins" --prefix ${prefix})
check_refused_without_home(${BUILD} "${OUT}/no-home")
file(REMOVE_RECURSE "${OUT}")
