# Flags every target of ours gets. Third-party headers come in as system includes, so
# warnings as errors apply to our code only.
include(GoogleTest)

if(TARSEL_SANITIZE STREQUAL "address")
  set(TARSEL_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(TARSEL_SANITIZE STREQUAL "thread")
  set(TARSEL_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT TARSEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARSEL_SANITIZE must be empty, address or thread")
endif()
if(TARSEL_SAN_FLAGS)
  add_compile_options(${TARSEL_SAN_FLAGS})
  add_link_options(${TARSEL_SAN_FLAGS})
endif()

# Log lines name sources relative to the marker the logger strips ("SorvinPlugin2/src/"), the
# same on every machine, and no build path reaches a user's log. The logged names are part of
# the log format and predate the folder layout, so each folder (and each file that left the
# file it was logged as) maps back onto its old name. With g++ and clang the map listed later
# wins, so the general map comes first; every unit gets every map, for headers that log.
set(_tarsel_log_names
    "${CMAKE_SOURCE_DIR}/=SorvinPlugin2/"
    "${CMAKE_SOURCE_DIR}/src/npapi/=SorvinPlugin2/src/plugin/npapi/"
    "${CMAKE_SOURCE_DIR}/src/npapi/JsValue.cpp=SorvinPlugin2/src/plugin/JavaScriptInterface_NPAPI.cpp"
    "${CMAKE_SOURCE_DIR}/src/plugin/frame/=SorvinPlugin2/src/plugin/"
    "${CMAKE_SOURCE_DIR}/src/plugin/versions/=SorvinPlugin2/src/plugin/"
    "${CMAKE_SOURCE_DIR}/src/plugin/versions/CoreLocation.cpp=SorvinPlugin2/src/plugin/Core.cpp"
    "${CMAKE_SOURCE_DIR}/src/plugin/corelink/=SorvinPlugin2/src/plugin/"
    "${CMAKE_SOURCE_DIR}/src/plugin/corelink/CoreLaunch.cpp=SorvinPlugin2/src/plugin/Core.cpp"
    "${CMAKE_SOURCE_DIR}/src/plugin/corelink/CorePageCallbacks.cpp=SorvinPlugin2/src/plugin/ReceiveThread.cpp"
    "${CMAKE_SOURCE_DIR}/src/plugin/corelink/ProcessStream_linux.cpp=SorvinPlugin2/src/plugin/ProcessStream_posix.cpp"
    "${CMAKE_SOURCE_DIR}/src/plugin/corelink/ProcessReaper_linux.cpp=SorvinPlugin2/src/plugin/ProcessStream_posix.cpp"
    "${CMAKE_SOURCE_DIR}/src/plugin/installer/=SorvinPlugin2/src/plugin/"
    "${CMAKE_SOURCE_DIR}/src/plugin/desktop/=SorvinPlugin2/src/plugin/")
foreach(_map IN LISTS _tarsel_log_names)
  add_compile_options("-ffile-prefix-map=${_map}")
endforeach()

# Warnings are errors on our targets through CMAKE_COMPILE_WARNING_AS_ERROR (on by default, see
# the top CMakeLists.txt; `cmake --compile-no-warning-as-error` turns it off for a look).
function(tarsel_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # The lock annotations (ThreadAnnotations.h) are checked wherever clang builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
endfunction()

# A GoogleTest executable registered with CTest. LABELS: unit, threaded (also run under TSan),
# blackbox.
function(tarsel_gtest name)
  # LOCK: cases that share something outside their data home (a path beside the executable)
  # and so must not run at the same time.
  cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tarsel_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    TARSEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TARSEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # A home of its own, so that nothing a test does can reach the real one. Each case runs as
  # its own process (so one can be run by name: ctest -R '<program>\.<Suite>\.<Case>'), and the
  # per-process fixtures give each its own data home.
  set(_home ${CMAKE_BINARY_DIR}/test-home/${name})
  file(MAKE_DIRECTORY ${_home})
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # Properties whose values are lists (two labels, two variables) don't survive
  # gtest_discover_tests' PROPERTIES: they are set by a file ctest reads after the discovery's.
  set(_props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  set(_lock "")
  if(T_LOCK)
    set(_lock " RESOURCE_LOCK ${T_LOCK}")
  endif()
  file(WRITE ${_props} "foreach(_test IN LISTS ${name}_TESTS)
  set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${T_LABELS}\" TIMEOUT 600${_lock}
    ENVIRONMENT_MODIFICATION \"HOME=set:${_home};XDG_DATA_HOME=set:${_home}/.local/share\")
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_props})
endfunction()

# A libFuzzer executable (ASan + UBSan) and its short ctest run (label fuzz). New inputs go to a
# corpus in the build tree; the committed seeds beside the CMakeLists.txt are only read.
function(tarsel_fuzzer name)
  cmake_parse_arguments(F "" "MAX_LEN" "SOURCES;LIBS" ${ARGN})
  set(_flags -fsanitize=fuzzer,address,undefined)
  add_executable(${name} ${F_SOURCES})
  tarsel_defaults(${name})
  target_compile_options(${name} PRIVATE ${_flags} -fno-sanitize-recover=all
                         -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE ${_flags})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/corpus)
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=20 -max_len=${F_MAX_LEN}
                   ${CMAKE_CURRENT_BINARY_DIR}/corpus ${CMAKE_CURRENT_SOURCE_DIR}/seeds)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# Adds every child directory that has a CMakeLists.txt, so each area owns its own folder.
macro(tarsel_add_children)
  file(GLOB _tarsel_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _tarsel_children)
  foreach(_child IN LISTS _tarsel_children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
