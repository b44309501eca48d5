# The minisign public key core packages are verified against, built into the plug-in.
#
# Product builds set TARSEL_CORE_PUBLIC_KEY to the product's key (the base64 line of its .pub
# file). Otherwise the key is read from TARSEL_CORE_PUBLIC_KEY_FILE; by default that names a
# key pair generated once in the build tree, without password, for development and the tests.
# Its secret key never leaves the build tree, so a plug-in built without the product key trusts
# only packages signed on the machine that built it.
#
# Sets TARSEL_CORE_PUBLIC_KEY_VALUE (the base64 line) and the cache entry
# TARSEL_CORE_TEST_SECRET_KEY (the matching secret key, empty when unknown: tests that need to
# sign packages then skip).

set(TARSEL_CORE_PUBLIC_KEY "" CACHE STRING
    "The product's minisign public key (base64 line) that core packages must be signed with")
set(_tarsel_dev_key_dir ${CMAKE_BINARY_DIR}/corepkg-dev-key)
set(TARSEL_CORE_PUBLIC_KEY_FILE ${_tarsel_dev_key_dir}/corepkg.pub CACHE FILEPATH
    "Minisign public key file used when TARSEL_CORE_PUBLIC_KEY is empty (development, tests)")

if(TARSEL_CORE_PUBLIC_KEY)
  set(TARSEL_CORE_PUBLIC_KEY_VALUE ${TARSEL_CORE_PUBLIC_KEY})
  set(_tarsel_secret "")
else()
  if(TARSEL_CORE_PUBLIC_KEY_FILE STREQUAL "${_tarsel_dev_key_dir}/corepkg.pub"
     AND NOT EXISTS ${TARSEL_CORE_PUBLIC_KEY_FILE})
    find_program(TARSEL_MINISIGN minisign REQUIRED)
    file(MAKE_DIRECTORY ${_tarsel_dev_key_dir})
    execute_process(
      COMMAND ${TARSEL_MINISIGN} -G -W -p ${_tarsel_dev_key_dir}/corepkg.pub
              -s ${_tarsel_dev_key_dir}/corepkg.key
      RESULT_VARIABLE _tarsel_rc OUTPUT_QUIET ERROR_VARIABLE _tarsel_err)
    if(NOT _tarsel_rc EQUAL 0)
      message(FATAL_ERROR "minisign could not make the development key: ${_tarsel_err}")
    endif()
  endif()
  file(STRINGS ${TARSEL_CORE_PUBLIC_KEY_FILE} _tarsel_lines REGEX "^RW")
  list(GET _tarsel_lines 0 TARSEL_CORE_PUBLIC_KEY_VALUE)
  string(REGEX REPLACE "\\.pub$" ".key" _tarsel_secret ${TARSEL_CORE_PUBLIC_KEY_FILE})
  if(NOT EXISTS ${_tarsel_secret} OR _tarsel_secret STREQUAL TARSEL_CORE_PUBLIC_KEY_FILE)
    set(_tarsel_secret "")
  endif()
  message(STATUS "Core packages: trusting the development key ${TARSEL_CORE_PUBLIC_KEY_FILE}")
endif()
if(NOT TARSEL_CORE_PUBLIC_KEY_VALUE MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "The core package public key is not a minisign base64 line")
endif()
set(TARSEL_CORE_TEST_SECRET_KEY ${_tarsel_secret} CACHE INTERNAL
    "Secret key matching the trusted core package key, for tests")
