# What kind of build this is, and the compiler flags a shipped build gets.
#
# A build is a product build when it has the product's allowed origins (TARSEL_ALLOWED_ORIGINS)
# and the product's core package key (TARSEL_CORE_PUBLIC_KEY, or a TARSEL_CORE_PUBLIC_KEY_FILE
# other than the build tree's own development key); otherwise it is a development build, which
# trusts the throwaway key and the development origins. TARSEL_PRODUCT (the `product` preset)
# makes a missing setting an error instead of a development build. Sets TARSEL_BUILD_KIND
# ("product" or "development"), which the packages show in their version and description.
option(TARSEL_PRODUCT "Refuse to configure without the product's allowed origins and public key" OFF)
set(TARSEL_DEVELOPMENT_KEY_FILE ${CMAKE_BINARY_DIR}/corepkg-dev-key/corepkg.pub)
# TARSEL_DEVELOPMENT_ORIGINS_USED and TARSEL_DEVELOPMENT_KEY_USED say which part is missing.
set(_tarsel_missing)
set(TARSEL_DEVELOPMENT_ORIGINS_USED OFF)
set(TARSEL_DEVELOPMENT_KEY_USED OFF)
if("${TARSEL_ALLOWED_ORIGINS}" STREQUAL "")
  set(TARSEL_DEVELOPMENT_ORIGINS_USED ON)
  list(APPEND _tarsel_missing "TARSEL_ALLOWED_ORIGINS (the sites whose pages may use Plumo)")
endif()
if("${TARSEL_CORE_PUBLIC_KEY}" STREQUAL ""
   AND ("${TARSEL_CORE_PUBLIC_KEY_FILE}" STREQUAL ""
        OR "${TARSEL_CORE_PUBLIC_KEY_FILE}" STREQUAL "${TARSEL_DEVELOPMENT_KEY_FILE}"))
  set(TARSEL_DEVELOPMENT_KEY_USED ON)
  list(APPEND _tarsel_missing
       "TARSEL_CORE_PUBLIC_KEY or TARSEL_CORE_PUBLIC_KEY_FILE (the product's minisign public key)")
endif()
if(_tarsel_missing)
  if(TARSEL_PRODUCT)
    list(JOIN _tarsel_missing "\n  " _tarsel_text)
    message(FATAL_ERROR "A product build needs:\n  ${_tarsel_text}\n"
                        "(cmake --preset product -DTARSEL_ALLOWED_ORIGINS=... "
                        "-DTARSEL_CORE_PUBLIC_KEY_FILE=product.pub)")
  endif()
  set(TARSEL_BUILD_KIND development)
else()
  set(TARSEL_BUILD_KIND product)
endif()
message(STATUS "Build kind: ${TARSEL_BUILD_KIND}")

# Plain builds (no sanitizer) are what gets shipped: they take Debian's hardening flags
# (fortify, stack protector, format checks, full RELRO with -z now) from dpkg-buildflags.
# Its -ffile-prefix-map is left out: the logger's own maps of the source tree come first.
option(TARSEL_HARDENING "Add dpkg-buildflags' hardening flags to plain builds" ON)
if(TARSEL_HARDENING AND "${TARSEL_SANITIZE}" STREQUAL "" AND NOT TARSEL_FUZZ)
  find_program(TARSEL_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(_kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${TARSEL_DPKG_BUILDFLAGS} --get ${_kind}
      OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${_kind} failed")
    endif()
    string(REGEX REPLACE "-ffile-prefix-map=[^ ]*" "" _flags "${_flags}")
    set(_tarsel_${_kind} "${_flags}")
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${_tarsel_CPPFLAGS} ${_tarsel_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${_tarsel_CPPFLAGS} ${_tarsel_CXXFLAGS}")
  foreach(_kind EXE SHARED MODULE)
    string(APPEND CMAKE_${_kind}_LINKER_FLAGS " ${_tarsel_LDFLAGS}")
  endforeach()
endif()
