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
  " COMPONENT plugin)
endif()

# plumo-host, its two host manifests and the unpacked extension. Per user (no prefix): the host
# in ~/.local/lib/tarsel, the manifests where Chromium and Firefox look for a user's hosts, the
# extension in ~/.local/share/tarsel/extension. With a prefix P: P/lib/tarsel, Firefox's
# P/lib/mozilla/native-messaging-hosts, Chromium's /etc/chromium/native-messaging-hosts for
# P = /usr (else P/etc/chromium/native-messaging-hosts, for a package's staging tree), and
# P/share/tarsel/extension. Each manifest names the installed host and only this extension.
set(TARSEL_USER_HOME "" CACHE PATH
    "The home whose browser directories a per-user install fills (empty: \$HOME at install time)")
if(TARGET plumo-host)
  install(CODE "
    set(_home \"${TARSEL_USER_HOME}\")
    if(_home STREQUAL \"\")
      set(_home \"\$ENV{HOME}\")
    endif()
    set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(_prefix STREQUAL \"${TARSEL_DEFAULT_PREFIX}\")
      if(_home STREQUAL \"\")
        message(FATAL_ERROR \"HOME is not set: give --prefix or TARSEL_USER_HOME\")
      endif()
      set(_host_dir \"\${_home}/.local/lib/tarsel\")
      set(_chromium_dir \"\${_home}/.config/chromium/NativeMessagingHosts\")
      set(_firefox_dir \"\${_home}/.mozilla/native-messaging-hosts\")
      set(_extension_dir \"\${_home}/.local/share/tarsel/extension\")
    else()
      set(_host_dir \"\${_prefix}/lib/tarsel\")
      if(_prefix STREQUAL \"/usr\")
        set(_chromium_dir \"/etc/chromium/native-messaging-hosts\")
      else()
        set(_chromium_dir \"\${_prefix}/etc/chromium/native-messaging-hosts\")
      endif()
      set(_firefox_dir \"\${_prefix}/lib/mozilla/native-messaging-hosts\")
      set(_extension_dir \"\${_prefix}/share/tarsel/extension\")
    endif()
    file(INSTALL DESTINATION \"\${_host_dir}\" TYPE PROGRAM FILES \"$<TARGET_FILE:plumo-host>\")
    file(INSTALL DESTINATION \"\${_extension_dir}\" TYPE DIRECTORY
         FILES \"${TARSEL_EXTENSION_DIR}/chromium\" \"${TARSEL_EXTENSION_DIR}/firefox\")
    file(READ \"${TARSEL_EXTENSION_DIR}/extension-id.txt\" _chromium_id)
    file(READ \"${TARSEL_EXTENSION_DIR}/firefox-id.txt\" _firefox_id)
    string(STRIP \"\${_chromium_id}\" _chromium_id)
    string(STRIP \"\${_firefox_id}\" _firefox_id)
    set(_head \"{\\n  \\\"name\\\": \\\"org.tarsel.plumo\\\",\\n  \\\"description\\\": \\\"Plumo native-messaging host\\\",\\n  \\\"path\\\": \\\"\${_host_dir}/plumo-host\\\",\\n  \\\"type\\\": \\\"stdio\\\",\\n\")
    foreach(_pair \"chromium|\${_chromium_dir}|allowed_origins|chrome-extension://\${_chromium_id}/\"
                  \"firefox|\${_firefox_dir}|allowed_extensions|\${_firefox_id}\")
      string(REPLACE \"|\" \";\" _pair \"\${_pair}\")
      list(GET _pair 1 _dir)
      list(GET _pair 2 _key)
      list(GET _pair 3 _allowed)
      set(_file \"\$ENV{DESTDIR}\${_dir}/org.tarsel.plumo.json\")
      message(STATUS \"Installing: \${_file}\")
      file(WRITE \"\${_file}\" \"\${_head}  \\\"\${_key}\\\": [\\\"\${_allowed}\\\"]\\n}\\n\")
    endforeach()
  " COMPONENT host)
endif()
