# Where Linux browsers look for NPAPI plug-ins: the user's ~/.mozilla/plugins when no prefix was
# chosen, else <prefix>/lib/mozilla/plugins. Decided at install time, so that
# `cmake --install <build> --prefix P` is honoured and HOME is the installing user's, not the
# one the build was configured under; whether the prefix was left at its default is recorded at
# the first configure, so re-running cmake doesn't change the answer.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(TARSEL_DEFAULT_PREFIX "${CMAKE_INSTALL_PREFIX}" CACHE INTERNAL "Install prefix left at its default")
endif()
set(TARSEL_USER_PLUGIN_DIR "" CACHE PATH
    "The user's NPAPI plug-in directory used when no install prefix is given (empty: \$HOME/.mozilla/plugins at install time)")
if(TARGET plumo-plugin)
  install(CODE "
    if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"${TARSEL_DEFAULT_PREFIX}\")
      set(_tarsel_plugin_dir \"${TARSEL_USER_PLUGIN_DIR}\")
      if(_tarsel_plugin_dir STREQUAL \"\")
        if(\"\$ENV{HOME}\" STREQUAL \"\")
          message(FATAL_ERROR \"HOME is not set: give --prefix or TARSEL_USER_PLUGIN_DIR\")
        endif()
        set(_tarsel_plugin_dir \"\$ENV{HOME}/.mozilla/plugins\")
      endif()
    else()
      set(_tarsel_plugin_dir \"\${CMAKE_INSTALL_PREFIX}/lib/mozilla/plugins\")
    endif()
    file(INSTALL DESTINATION \"\${_tarsel_plugin_dir}\" TYPE SHARED_LIBRARY
         FILES \"$<TARGET_FILE:plumo-plugin>\")
  ")
endif()
