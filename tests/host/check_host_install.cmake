# Installs the build's "host" and "extension" components under staging directories (DESTDIR)
# per user and with the prefix /usr, and checks plumo-host, its host manifests for Chromium,
# Chrome and Firefox (JSON naming the installed host and only this extension) and the unpacked
# extension landed where the browsers look, and that install_manifest_host.txt lists every file
# the host's install wrote (the manifests too), so an uninstall from it leaves nothing.
# The per-user install goes to the installing user's HOME, read at install time: two homes, one
# with quotes and a space in its name (CMake itself takes no backslash in a path); without HOME
# it stops and writes nothing (rather than filling /.local and /.config).
#   cmake -DBUILD=<build> -DOUT=<scratch> -P check_host_install.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../support/check_refused_without_home.cmake)
function(expect_file path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "missing after install: ${path}")
  endif()
endfunction()

# The manifest parses as JSON, names host and allows exactly `allowed` under `key`.
function(expect_manifest file host key allowed)
  expect_file("${file}")
  file(READ "${file}" text)
  string(JSON path ERROR_VARIABLE error GET "${text}" path)
  if(error)
    message(FATAL_ERROR "${file} is not JSON (${error}):\n${text}")
  endif()
  string(JSON count LENGTH "${text}" ${key})
  string(JSON first GET "${text}" ${key} 0)
  string(JSON name GET "${text}" name)
  if(NOT path STREQUAL host OR NOT count EQUAL 1 OR NOT first STREQUAL allowed
     OR NOT name STREQUAL "org.tarsel.plumo")
    message(FATAL_ERROR "${file} does not name ${host} and only ${allowed}:\n${text}")
  endif()
endfunction()

function(install_component stage home prefix component)
  set(args --component ${component})
  if(prefix)
    list(APPEND args --prefix ${prefix})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${stage}" "HOME=${home}"
            ${CMAKE_COMMAND} --install ${BUILD} ${args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${args} failed (${rc}):\n${out}${err}")
  endif()
endfunction()

# Every file under stage is in the install manifest (which, as CMake writes it, leaves DESTDIR
# out), and every entry was written.
function(expect_listed stage manifest)
  file(STRINGS "${manifest}" listed)
  file(GLOB_RECURSE staged "${stage}/*")
  set(written)
  string(LENGTH "${stage}" cut)
  foreach(path IN LISTS staged)
    string(SUBSTRING "${path}" ${cut} -1 path)
    list(APPEND written "${path}")
  endforeach()
  list(SORT listed)
  list(SORT written)
  if(NOT listed STREQUAL written)
    message(FATAL_ERROR "${manifest} lists:\n${listed}\nbut the install wrote:\n${written}")
  endif()
endfunction()

function(check stage home prefix host chromium chrome firefox chromium_ext firefox_ext)
  file(REMOVE_RECURSE "${stage}")
  install_component("${stage}" "${home}" "${prefix}" host)
  expect_listed("${stage}" "${BUILD}/install_manifest_host.txt")
  install_component("${stage}" "${home}" "${prefix}" extension)
  file(READ "${BUILD}/extension/extension-id.txt" id)
  string(STRIP "${id}" id)
  expect_file("${stage}${host}")
  expect_manifest("${stage}${chromium}/org.tarsel.plumo.json" "${host}" allowed_origins
                  "chrome-extension://${id}/")
  expect_manifest("${stage}${chrome}/org.tarsel.plumo.json" "${host}" allowed_origins
                  "chrome-extension://${id}/")
  expect_manifest("${stage}${firefox}/org.tarsel.plumo.json" "${host}" allowed_extensions
                  "plumo@tarsel.org")
  foreach(dir "${chromium_ext}" "${firefox_ext}")
    expect_file("${stage}${dir}/manifest.json")
    expect_file("${stage}${dir}/shim.js")
  endforeach()
endfunction()

file(REMOVE_RECURSE "${OUT}")
foreach(home /home/first-user "/home/o'brien \"q\"")
  check("${OUT}/user" "${home}" "" "${home}/.local/lib/tarsel/plumo-host"
        "${home}/.config/chromium/NativeMessagingHosts"
        "${home}/.config/google-chrome/NativeMessagingHosts"
        "${home}/.mozilla/native-messaging-hosts"
        "${home}/.local/share/tarsel/extension/chromium"
        "${home}/.local/share/tarsel/extension/firefox")
endforeach()
check_refused_without_home(${BUILD} "${OUT}/no-home" --component host)
check("${OUT}/usr" /home/first-user /usr /usr/lib/plumo-host/plumo-host
      /etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts
      /usr/lib/mozilla/native-messaging-hosts /usr/share/chromium/extensions/plumo
      "/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/plumo@tarsel.org")
file(REMOVE_RECURSE "${OUT}")
