# The Debian package of the plug-in, made by CPack from the plain build:
#   cd build/release && cpack -G DEB     ->  plumo-plugin_<version>_amd64.deb
# It installs plumo-plugin.so into /usr/lib/mozilla/plugins, where Linux browsers look for NPAPI
# plug-ins (the install rule of TarselInstall.cmake, run with the prefix /usr), with its
# dependencies computed from the libraries it links (dpkg-shlibdeps), the copyright and a
# changelog in /usr/share/doc/plumo-plugin. tests/package checks the result.
if(NOT TARGET plumo-plugin)
  return()
endif()

set(TARSEL_PACKAGE_DOC_DIR share/doc/plumo-plugin)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/package/copyright DESTINATION ${TARSEL_PACKAGE_DOC_DIR}
        COMPONENT plugin)

# Debian wants the changelog compressed, and reproducibly (no name or time in the gzip header).
find_program(TARSEL_GZIP gzip REQUIRED)
set(_changelog ${CMAKE_BINARY_DIR}/package/changelog)
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/changelog.in ${_changelog} @ONLY)
add_custom_command(OUTPUT ${_changelog}.gz
  COMMAND ${TARSEL_GZIP} -9nc ${_changelog} > ${_changelog}.gz
  DEPENDS ${_changelog}
  VERBATIM)
add_custom_target(tarsel_package_changelog ALL DEPENDS ${_changelog}.gz)
install(FILES ${_changelog}.gz DESTINATION ${TARSEL_PACKAGE_DOC_DIR} COMPONENT plugin)

set(CPACK_GENERATOR DEB)
# Only the plug-in's component: plumo-host and the extension are installed separately.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};plugin;/")
set(CPACK_PACKAGE_NAME plumo-plugin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_VENDOR "Tarsel")
set(CPACK_PACKAGE_CONTACT "Tarsel developers <tarsel-dev@tarsel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NPAPI plug-in that links the Plumo web page to the local mail core")
# Lines as they go into the control file (Debian keeps them under 80 columns).
set(CPACK_PACKAGE_DESCRIPTION "plumo-plugin is a browser plug-in for the MIME type application/x-tarsel.
It gives the Plumo e-mail web page a scriptable Plugin object that starts
the local mail core and relays its messages, installs signed core packages
from the page's own site, and shows the desktop's file dialogs. It is loaded
by browser engines that still support NPAPI plug-ins, such as QtWebKit.")
# The plug-in is installed by a file(INSTALL) rule, which CPACK_STRIP_FILES doesn't reach:
# strip.cmake strips the staged copy as dh_strip would, before the package is made.
set(CPACK_TARSEL_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/package/strip.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The architecture dpkg builds for, so the file is plumo-plugin_<version>_amd64.deb here.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "")
set(CPACK_DEBIAN_PACKAGE_RELEASE "")
# Directories the package shares with the system keep their usual modes.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
