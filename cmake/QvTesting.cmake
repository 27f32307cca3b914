# qv_add_gtest(NAME SOURCES src... [LIBS lib...] [LABELS label...])
# One GoogleTest executable registered with CTest. On the host the tests are
# discovered from the binary; in a cross build they are read from the sources,
# since the binary can only run under the emulator (CMAKE_CROSSCOMPILING_EMULATOR,
# set by the toolchain file, which CTest puts in front of the test command).
#
# The labels the scripts and test presets select by (ctest -L / -LE):
#   sandbox          starts the device sandbox (needs root; left out of
#                    scripts/memcheck)
#   signing          a signing build's own tests (test preset "signing")
#   arm              runs the cross-built ARM programs (scripts/test-arm)
#   rehearse-device  rehearses the ARM program with --arm and --board
#                    (scripts/test-rehearse-device; left out of dev and asan)
#
# A test that links qv_sandbox runs device code in the device sandbox, which
# needs the host's namespaces and cannot start under user-mode emulation. A
# cross build neither builds nor registers such tests; the cross-built
# program is tested in the sandbox by a host build instead (crosstest/).
if(QV_BUILD_TESTS)
  enable_testing()
  if(CMAKE_CROSSCOMPILING)
    # Debian ships GoogleTest's sources; build them for the target.
    if(NOT TARGET gtest_main)
      set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
      set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
      add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    endif()
    # GoogleTest 1.11 and later define these names themselves.
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
    endif()
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

# qv_label_discovered_tests(TARGET label...): the labels of every test
# gtest_discover_tests found in TARGET, set once ctest has read them (the
# discovery's own PROPERTIES keep only the first of several labels).
function(qv_label_discovered_tests target)
  if(NOT ARGN)
    return()
  endif()
  set(labelsFile "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${labelsFile}" "if(${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARGN}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labelsFile}")
endfunction()

function(qv_add_gtest name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(CMAKE_CROSSCOMPILING AND "qv_sandbox" IN_LIST ARG_LIBS)
    # The target still exists, so that the caller may go on configuring it,
    # but it is neither built by default nor registered.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main qv_warnings)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main qv_warnings)
  if(CMAKE_CROSSCOMPILING)
    gtest_add_tests(TARGET ${name} SOURCES ${ARG_SOURCES} TEST_LIST tests)
    if(ARG_LABELS)
      set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
    qv_label_discovered_tests(${name} ${ARG_LABELS})
  endif()
endfunction()
