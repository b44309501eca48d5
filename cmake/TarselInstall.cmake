# Where Linux browsers look for NPAPI plug-ins: the user's ~/.mozilla/plugins by default, or
# <prefix>/lib/mozilla/plugins when a system-wide prefix is given.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(TARSEL_PLUGIN_INSTALL_DIR "$ENV{HOME}/.mozilla/plugins")
else()
  set(TARSEL_PLUGIN_INSTALL_DIR "${CMAKE_INSTALL_PREFIX}/lib/mozilla/plugins")
endif()
set(TARSEL_PLUGIN_INSTALL_DIR "${TARSEL_PLUGIN_INSTALL_DIR}" CACHE PATH "NPAPI plug-in directory")
if(TARGET plumo-plugin)
  install(TARGETS plumo-plugin LIBRARY DESTINATION "${TARSEL_PLUGIN_INSTALL_DIR}")
endif()
