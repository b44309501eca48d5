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

# plumo-host, its host manifests and the unpacked extension, as the components "host" and
# "extension". Per user (no prefix): the host in ~/.local/lib/tarsel, the manifests where
# Chromium, Chrome and Firefox look for a user's hosts, the extension in
# ~/.local/share/tarsel/extension/{chromium,firefox}; nothing outside the home. With a prefix P:
# the host in P/lib/plumo-host, the manifests in Chromium's /etc/chromium/native-messaging-hosts,
# Chrome's /etc/opt/chrome/native-messaging-hosts (P/etc/... for a P other than /usr, a staging
# tree) and Firefox's P/lib/mozilla/native-messaging-hosts, and the extension where the browsers
# load system extensions: P/share/chromium/extensions/plumo (Debian's chromium loads every
# folder there) and P/share/mozilla/extensions/<Firefox's ID>/<add-on ID>.
# Each manifest names the installed host and only this extension (for Chromium and Chrome also
# the Chrome Web Store's ID when TARSEL_CHROME_STORE_ID is set). The manifests are written as
# JSON by host_manifest.py and listed in install_manifest.txt like every installed file.
set(TARSEL_USER_HOME "" CACHE PATH
    "The home whose browser directories a per-user install fills (empty: \$HOME at install time)")
set(TARSEL_CHROME_STORE_ID "" CACHE STRING
    "The extension's ID in the Chrome Web Store, also allowed by the Chromium and Chrome host manifests")
string(LENGTH "${TARSEL_CHROME_STORE_ID}" _tarsel_id_length)
if(NOT TARSEL_CHROME_STORE_ID MATCHES "^[a-p]*$"
   OR NOT (_tarsel_id_length EQUAL 0 OR _tarsel_id_length EQUAL 32))
  message(FATAL_ERROR "TARSEL_CHROME_STORE_ID is not an extension ID (32 letters a to p): "
                      "\"${TARSEL_CHROME_STORE_ID}\"")
endif()
set(TARSEL_FIREFOX_APP_ID "{ec8030f7-c20a-464f-9b0e-13a3a9e97384}")
if(TARGET plumo-host)
  # Where each part goes, for this install's prefix and home; sets the _tarsel_* variables.
  set(_where "
    set(_home \"${TARSEL_USER_HOME}\")
    if(_home STREQUAL \"\")
      set(_home \"\$ENV{HOME}\")
    endif()
    set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(_prefix STREQUAL \"${TARSEL_DEFAULT_PREFIX}\")
      if(_home STREQUAL \"\")
        message(FATAL_ERROR \"HOME is not set: give --prefix or TARSEL_USER_HOME\")
      endif()
      set(_tarsel_host_dir \"\${_home}/.local/lib/tarsel\")
      set(_tarsel_chromium_hosts \"\${_home}/.config/chromium/NativeMessagingHosts\")
      set(_tarsel_chrome_hosts \"\${_home}/.config/google-chrome/NativeMessagingHosts\")
      set(_tarsel_firefox_hosts \"\${_home}/.mozilla/native-messaging-hosts\")
      set(_tarsel_chromium_extension \"\${_home}/.local/share/tarsel/extension/chromium\")
      set(_tarsel_firefox_extension \"\${_home}/.local/share/tarsel/extension/firefox\")
    else()
      set(_tarsel_host_dir \"\${_prefix}/lib/plumo-host\")
      set(_etc \"\${_prefix}/etc\")
      if(_prefix STREQUAL \"/usr\")
        set(_etc \"/etc\")
      endif()
      set(_tarsel_chromium_hosts \"\${_etc}/chromium/native-messaging-hosts\")
      set(_tarsel_chrome_hosts \"\${_etc}/opt/chrome/native-messaging-hosts\")
      set(_tarsel_firefox_hosts \"\${_prefix}/lib/mozilla/native-messaging-hosts\")
      set(_tarsel_chromium_extension \"\${_prefix}/share/chromium/extensions/plumo\")
      file(READ \"${TARSEL_EXTENSION_DIR}/firefox-id.txt\" _firefox_id)
      string(STRIP \"\${_firefox_id}\" _firefox_id)
      set(_tarsel_firefox_extension
          \"\${_prefix}/share/mozilla/extensions/${TARSEL_FIREFOX_APP_ID}/\${_firefox_id}\")
    endif()
  ")
  install(CODE "${_where}
    file(INSTALL DESTINATION \"\${_tarsel_host_dir}\" TYPE PROGRAM FILES \"$<TARGET_FILE:plumo-host>\")
    file(READ \"${TARSEL_EXTENSION_DIR}/extension-id.txt\" _chromium_id)
    file(READ \"${TARSEL_EXTENSION_DIR}/firefox-id.txt\" _firefox_id)
    string(STRIP \"\${_chromium_id}\" _chromium_id)
    string(STRIP \"\${_firefox_id}\" _firefox_id)
    foreach(_browser chromium chrome firefox)
      set(_file \"\$ENV{DESTDIR}\${_tarsel_\${_browser}_hosts}/org.tarsel.plumo.json\")
      if(_browser STREQUAL \"firefox\")
        set(_allow --browser firefox --allow \"\${_firefox_id}\")
      else()
        set(_allow --browser chromium \"--allow=\${_chromium_id}\" \"--allow=${TARSEL_CHROME_STORE_ID}\")
      endif()
      message(STATUS \"Installing: \${_file}\")
      execute_process(
        COMMAND \"${TARSEL_PYTHON}\" \"${CMAKE_SOURCE_DIR}/cmake/host_manifest.py\" --out \"\${_file}\"
                --path \"\${_tarsel_host_dir}/plumo-host\" \${_allow}
        RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR \"Could not write \${_file}\")
      endif()
      # Listed as file(INSTALL) lists what it writes: without DESTDIR.
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_tarsel_\${_browser}_hosts}/org.tarsel.plumo.json\")
    endforeach()
  " COMPONENT host)
  install(CODE "${_where}
    file(INSTALL DESTINATION \"\${_tarsel_chromium_extension}\" TYPE DIRECTORY
         FILES \"${TARSEL_EXTENSION_DIR}/chromium/\")
    file(INSTALL DESTINATION \"\${_tarsel_firefox_extension}\" TYPE DIRECTORY
         FILES \"${TARSEL_EXTENSION_DIR}/firefox/\")
  " COMPONENT extension)
endif()
