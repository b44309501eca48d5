# For the install checks (cmake -P scripts): an install of build into stage without HOME (and
# without a prefix that would make HOME unneeded) stops with "HOME is not set" and writes
# nothing. Further arguments go to cmake --install.
function(check_refused_without_home build stage)
  file(REMOVE_RECURSE "${stage}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=HOME DESTDIR=${stage}
            ${CMAKE_COMMAND} --install ${build} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(GLOB_RECURSE written LIST_DIRECTORIES true "${stage}/*")
  string(FIND "${err}" "HOME is not set" said)
  if(rc EQUAL 0 OR said LESS 0 OR written)
    message(FATAL_ERROR "cmake --install ${ARGN} without HOME was not refused (${rc}); wrote: "
                        "${written}\n${out}${err}")
  endif()
endfunction()
