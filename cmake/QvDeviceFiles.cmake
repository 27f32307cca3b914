# What a build keeps on the device beside the upgrade-started marker:
#   QV_SECURITY_VERSION_FILE  a signing build's stored security floor
#                             (default /etc/upgrade_security_version; empty:
#                             none)
#   QV_OUTCOME_FILE           the outcome record (default empty: none)
#   QV_VALIDATOR_FACTS        the validator's environment holds the
#                             package's facts (a signing build always)
# A path must be absolute, without "." or ".." parts, without a trailing
# '/', of the characters A-Z a-z 0-9 . _ - + / only (it is compiled into the
# program and its build note as it is), and not under /tmp: /tmp is
# writable by everyone and holds the RAM disk, which the run unmounts.
#
# Also runs as a script, for its tests (cmake/QvTrustedKeysTests.cmake):
#   cmake -DQV_OUTCOME_FILE=PATH [-DQV_SECURITY_VERSION_FILE=PATH] -P QvDeviceFiles.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.20)
  if(NOT DEFINED QV_SECURITY_VERSION_FILE)
    set(QV_SECURITY_VERSION_FILE "/etc/upgrade_security_version")
  endif()
else()
  set(QV_SECURITY_VERSION_FILE "/etc/upgrade_security_version" CACHE STRING
      "Signing build: the file of the stored security floor (empty: none)")
  set(QV_OUTCOME_FILE "" CACHE STRING "The file of the outcome record (empty: none)")
  option(QV_VALIDATOR_FACTS
    "Default build: give the validator the package's size and headers' MD5 in its environment"
    OFF)
endif()

# Stops the configure step when `value` of option `name` is not such a path.
function(qv_check_device_file name value)
  if(value STREQUAL "")
    return()
  endif()
  set(rule "an absolute path of A-Z a-z 0-9 . _ - + / without \".\" or \"..\" parts, not under /tmp")
  if(NOT value MATCHES "^(/[A-Za-z0-9._+-]+)+$" OR value MATCHES "/\\.\\.?(/|$)")
    message(FATAL_ERROR "${name}: \"${value}\" is not ${rule}")
  endif()
  if(value MATCHES "^/tmp(/|$)")
    message(FATAL_ERROR "${name}: \"${value}\" is under /tmp, which every user can write and "
                        "whose RAM disk the run unmounts: give a path in a directory of root's, "
                        "e.g. /etc")
  endif()
endfunction()

qv_check_device_file(QV_OUTCOME_FILE "${QV_OUTCOME_FILE}")
if(QV_SIGNING_BUILD OR CMAKE_SCRIPT_MODE_FILE)
  qv_check_device_file(QV_SECURITY_VERSION_FILE "${QV_SECURITY_VERSION_FILE}")
endif()

if(CMAKE_SCRIPT_MODE_FILE)
  message(STATUS "Device files: stored floor \"${QV_SECURITY_VERSION_FILE}\", outcome record "
                 "\"${QV_OUTCOME_FILE}\"")
  return()
endif()
if(QV_SIGNING_BUILD)
  if(QV_SECURITY_VERSION_FILE STREQUAL "")
    message(STATUS "Signing build: no stored security floor (QV_SECURITY_VERSION_FILE is empty)")
  else()
    message(STATUS "Signing build: stored security floor ${QV_SECURITY_VERSION_FILE}")
  endif()
endif()
if(NOT QV_OUTCOME_FILE STREQUAL "")
  message(STATUS "Outcome record: ${QV_OUTCOME_FILE}")
endif()
if(QV_VALIDATOR_FACTS AND NOT QV_SIGNING_BUILD)
  message(STATUS "Validator facts: UPGRADE_PACKAGE_SIZE and UPGRADE_HEADERS_MD5")
endif()
