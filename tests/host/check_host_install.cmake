# Installs the build under staging directories (DESTDIR) per user and with the prefix /usr, and
# checks plumo-host, both host manifests (naming the installed host and only this extension)
# and the unpacked extension landed where the browsers look.
# The per-user install goes to the installing user's HOME, read at install time: two homes;
# without HOME it stops and writes nothing (rather than filling /.local and /.config).
#   cmake -DBUILD=<build> -DOUT=<scratch> -P check_host_install.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../support/check_refused_without_home.cmake)
function(expect_file path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "missing after install: ${path}")
  endif()
endfunction()

function(expect_manifest file host allowed)
  expect_file("${file}")
  file(READ "${file}" text)
  string(FIND "${text}" "\"path\": \"${host}\"" at)
  string(FIND "${text}" "${allowed}" allowedAt)
  if(at LESS 0 OR allowedAt LESS 0)
    message(FATAL_ERROR "${file} does not name ${host} and ${allowed}:\n${text}")
  endif()
endfunction()

function(check stage home prefix host chromium firefox extension)
  file(REMOVE_RECURSE "${stage}")
  set(args)
  if(prefix)
    set(args --prefix ${prefix})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} HOME=${home}
            ${CMAKE_COMMAND} --install ${BUILD} ${args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${args} failed (${rc}):\n${out}${err}")
  endif()
  file(READ "${BUILD}/extension/extension-id.txt" id)
  string(STRIP "${id}" id)
  expect_file("${stage}${host}")
  expect_manifest("${stage}${chromium}/org.tarsel.plumo.json" "${host}" "chrome-extension://${id}/")
  expect_manifest("${stage}${firefox}/org.tarsel.plumo.json" "${host}" "plumo@tarsel.org")
  foreach(browser chromium firefox)
    expect_file("${stage}${extension}/${browser}/manifest.json")
    expect_file("${stage}${extension}/${browser}/shim.js")
  endforeach()
endfunction()

file(REMOVE_RECURSE "${OUT}")
foreach(home /home/first-user /home/second-user)
  check("${OUT}/user" ${home} "" "${home}/.local/lib/tarsel/plumo-host"
        "${home}/.config/chromium/NativeMessagingHosts" "${home}/.mozilla/native-messaging-hosts"
        "${home}/.local/share/tarsel/extension")
endforeach()
check_refused_without_home(${BUILD} "${OUT}/no-home" --component host)
check("${OUT}/usr" /home/first-user /usr /usr/lib/tarsel/plumo-host
      /etc/chromium/native-messaging-hosts /usr/lib/mozilla/native-messaging-hosts
      /usr/share/tarsel/extension)
file(REMOVE_RECURSE "${OUT}")
