# The device class a signing build is for: QV_DEVICE_CLASS, the name of one
# hardware model that must never run another's firmware. A signed package
# names its class in its signature block, and the device installs only
# packages of its own class. Required in a signing build: 1 to 32 characters
# of A-Z, a-z, 0-9, '.', '_' and '-'. Sets QV_DEVICE_CLASS_INITIALIZER, the
# name padded with NUL bytes to 32, as a C++ array initializer.
#
# Also runs as a script, for its tests (cmake/QvTrustedKeysTests.cmake):
#   cmake -DQV_DEVICE_CLASS=NAME -P QvDeviceClass.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.20)
else()
  set(QV_DEVICE_CLASS "" CACHE STRING
      "Signing build: the device class (1 to 32 of A-Z a-z 0-9 . _ -) its packages must name")
endif()

set(rule "1 to 32 characters of A-Z, a-z, 0-9, '.', '_' and '-'")
if("${QV_DEVICE_CLASS}" STREQUAL "")
  message(FATAL_ERROR "QV_DEVICE_CLASS is required in a signing build: the device class its "
                      "packages must name (${rule}), one per hardware model that must never "
                      "run another's firmware, e.g. -DQV_DEVICE_CLASS=acme-gw200")
endif()
string(LENGTH "${QV_DEVICE_CLASS}" classLength)
if(classLength GREATER 32 OR NOT "${QV_DEVICE_CLASS}" MATCHES "^[A-Za-z0-9._-]+$")
  message(FATAL_ERROR "QV_DEVICE_CLASS: \"${QV_DEVICE_CLASS}\" is not a device class: ${rule}")
endif()

set(QV_DEVICE_CLASS_INITIALIZER "")
foreach(i RANGE 0 31)
  if(i LESS classLength)
    string(SUBSTRING "${QV_DEVICE_CLASS}" ${i} 1 char)
    string(HEX "${char}" hex)
    string(APPEND QV_DEVICE_CLASS_INITIALIZER "0x${hex}, ")
  else()
    string(APPEND QV_DEVICE_CLASS_INITIALIZER "0x00, ")
  endif()
endforeach()
string(REGEX REPLACE ", $" "" QV_DEVICE_CLASS_INITIALIZER "${QV_DEVICE_CLASS_INITIALIZER}")
message(STATUS "Signing build: device class ${QV_DEVICE_CLASS}")
