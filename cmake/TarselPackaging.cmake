# The Debian packages, made from a plain build by one command:
#   cmake --build build/product --target packages   ->  build/product/packages/*.deb
# plumo-plugin (the plug-in in /usr/lib/mozilla/plugins), plumo-host (the host in
# /usr/lib/plumo-host with its manifests for Chromium, Chrome and Firefox), webext-plumo (the
# extension where Chromium and Firefox load system extensions), and the -dbgsym packages with
# the debugging data. The files come from the install rules (TarselInstall.cmake) run with the
# prefix /usr; package/make_debs.py adds the metadata, docs and changelog and splits the
# debugging data. A development build (TarselBuildKind.cmake) packages as <version>~dev with
# a description naming the development key and origins. tests/package checks the result.
if(NOT TARGET plumo-plugin OR NOT TARGET plumo-host OR NOT "${TARSEL_SANITIZE}" STREQUAL "")
  return()
endif()
if("${TARSEL_ALLOWED_ORIGINS}" STREQUAL "")
  set(_origins "${TARSEL_DEVELOPMENT_ORIGINS}")
else()
  set(_origins "${TARSEL_ALLOWED_ORIGINS}")
endif()
set(TARSEL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packages)
add_custom_target(packages
  COMMAND ${TARSEL_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/package/make_debs.py
          --build ${CMAKE_BINARY_DIR} --source ${CMAKE_SOURCE_DIR} --out ${TARSEL_PACKAGE_DIR}
          --version ${PROJECT_VERSION} --kind ${TARSEL_BUILD_KIND} --origins "${_origins}"
          --key-line "${TARSEL_CORE_PUBLIC_KEY}" --key-file "${TARSEL_CORE_PUBLIC_KEY_FILE}"
          --development-key $<BOOL:${TARSEL_DEVELOPMENT_KEY_USED}>
          --development-origins $<BOOL:${TARSEL_DEVELOPMENT_ORIGINS_USED}>
  DEPENDS plumo-plugin plumo-host extension
  COMMENT "Making the Debian packages in ${TARSEL_PACKAGE_DIR}"
  VERBATIM)
