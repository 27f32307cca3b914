# The keys a signing build trusts: QV_TRUSTED_KEYS, a list of 1 to 4 PEM
# Ed25519 public key files (SubjectPublicKeyInfo, as `openssl pkey -pubout`
# writes them), read here at configure time and compiled into the program as
# constant bytes, and QV_MIN_SECURITY_VERSION, the lowest security version
# it installs. A key file that is not exactly such a key stops the configure
# step. Sets QV_SIGNING_BUILD, and with it QV_TRUSTED_KEY_INITIALIZERS (the
# keys as C++ array initializers) and QV_TRUSTED_KEY_COUNT.
#
# Also runs as a script, for its tests (cmake/QvTrustedKeysTests.cmake):
#   cmake -DQV_TRUSTED_KEYS=a.pub|b.pub [-DQV_MIN_SECURITY_VERSION=F] -P QvTrustedKeys.cmake
# (the keys separated by '|', since a test command's ';' would split it).

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.20)
  string(REPLACE "|" ";" QV_TRUSTED_KEYS "${QV_TRUSTED_KEYS}")
  get_filename_component(PROJECT_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  if(NOT DEFINED QV_MIN_SECURITY_VERSION)
    set(QV_MIN_SECURITY_VERSION 0)
  endif()
else()
  set(QV_TRUSTED_KEYS "" CACHE STRING
      "Signing build: 1 to 4 Ed25519 public key files (PEM), separated by ';' (empty: no signing)")
  set(QV_MIN_SECURITY_VERSION 0 CACHE STRING
      "Signing build: the lowest package security version installed (0 to 4294967295)")
endif()

set(QV_SIGNING_BUILD OFF)
if(QV_TRUSTED_KEYS STREQUAL "")
  return()
endif()

# Decodes strict base64 (no line breaks; padding only at the end) into a
# list of byte values. Sets `out` to the list, or to "ERROR" when `text` is
# not base64.
function(qv_base64_decode text out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${text}" length)
  math(EXPR rest "${length} % 4")
  if(length EQUAL 0 OR NOT rest EQUAL 0 OR NOT text MATCHES "^[A-Za-z0-9+/]+(=|==)?$")
    set(${out} "ERROR" PARENT_SCOPE)
    return()
  endif()
  set(bytes "")
  set(bits 0)
  set(bitCount 0)
  math(EXPR last "${length} - 1")
  foreach(i RANGE 0 ${last})
    string(SUBSTRING "${text}" ${i} 1 char)
    if(char STREQUAL "=")
      break()
    endif()
    string(FIND "${alphabet}" "${char}" value)
    math(EXPR bits "((${bits} << 6) | ${value}) & 16777215")
    math(EXPR bitCount "${bitCount} + 6")
    if(bitCount GREATER_EQUAL 8)
      math(EXPR bitCount "${bitCount} - 8")
      math(EXPR byte "(${bits} >> ${bitCount}) & 255")
      list(APPEND bytes ${byte})
    endif()
  endforeach()
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# Reads one public key file. Sets `out` to the 32 key bytes as a C++
# initializer ("0x7e, 0x5c, ..."); stops the configure step otherwise.
function(qv_read_public_key file out)
  set(what "QV_TRUSTED_KEYS: ${file}")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "${what}: no such file")
  endif()
  file(READ "${file}" pem)
  string(REGEX REPLACE "\r" "" pem "${pem}")
  string(STRIP "${pem}" pem)
  if(pem MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "${what}: holds a private key; give the public key "
                        "(openssl pkey -in KEY -pubout), and keep the private key off the build")
  endif()
  if(NOT pem MATCHES "^-----BEGIN PUBLIC KEY-----\n([A-Za-z0-9+/=\n]+)\n-----END PUBLIC KEY-----$")
    message(FATAL_ERROR "${what}: not a PEM public key (one \"-----BEGIN PUBLIC KEY-----\" "
                        "block and nothing else)")
  endif()
  string(REPLACE "\n" "" body "${CMAKE_MATCH_1}")
  qv_base64_decode("${body}" der)
  if(der STREQUAL "ERROR")
    message(FATAL_ERROR "${what}: the key's base64 is damaged")
  endif()
  # SubjectPublicKeyInfo of Ed25519 (OID 1.3.101.112): a fixed 12-byte
  # prefix, then the 32 key bytes.
  set(prefix 48 42 48 5 6 3 43 101 112 3 33 0)
  list(LENGTH der derLength)
  if(derLength GREATER_EQUAL 7)
    list(SUBLIST der 2 5 algorithm)
    list(SUBLIST prefix 2 5 ed25519)
    if(NOT algorithm STREQUAL ed25519)
      message(FATAL_ERROR "${what}: not an Ed25519 key (another algorithm)")
    endif()
  endif()
  if(NOT derLength EQUAL 44)
    message(FATAL_ERROR "${what}: not an Ed25519 public key (${derLength} bytes of DER, not 44)")
  endif()
  list(SUBLIST der 0 12 head)
  if(NOT head STREQUAL prefix)
    message(FATAL_ERROR "${what}: not an Ed25519 public key (unexpected DER)")
  endif()
  list(SUBLIST der 12 32 key)
  set(initializer "")
  foreach(byte IN LISTS key)
    math(EXPR hex "${byte}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND initializer "${hex}, ")
  endforeach()
  string(REGEX REPLACE ", $" "" initializer "${initializer}")
  set(${out} "${initializer}" PARENT_SCOPE)
endfunction()

if(NOT QV_MIN_SECURITY_VERSION MATCHES "^[0-9]+$" OR QV_MIN_SECURITY_VERSION GREATER 4294967295)
  message(FATAL_ERROR "QV_MIN_SECURITY_VERSION: \"${QV_MIN_SECURITY_VERSION}\" is not a number "
                      "from 0 to 4294967295")
endif()

list(LENGTH QV_TRUSTED_KEYS QV_TRUSTED_KEY_COUNT)
if(QV_TRUSTED_KEY_COUNT GREATER 4)
  message(FATAL_ERROR "QV_TRUSTED_KEYS: ${QV_TRUSTED_KEY_COUNT} keys given; a build trusts 1 to 4")
endif()

set(QV_TRUSTED_KEY_INITIALIZERS "")
set(seen "")
foreach(keyFile IN LISTS QV_TRUSTED_KEYS)
  get_filename_component(keyPath "${keyFile}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  qv_read_public_key("${keyPath}" key)
  if(key IN_LIST seen)
    message(FATAL_ERROR "QV_TRUSTED_KEYS: ${keyPath}: the same key is given twice")
  endif()
  list(APPEND seen "${key}")
  string(APPEND QV_TRUSTED_KEY_INITIALIZERS "    {{${key}}},\n")
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 "${keyPath}")
  endif()
endforeach()

# The test keys' private halves are published with the sources: a build
# that trusts one is for tests only, and says so.
file(GLOB testKeyFiles "${PROJECT_SOURCE_DIR}/testsupport/signing-keys/*.pub")
foreach(testKeyFile IN LISTS testKeyFiles)
  qv_read_public_key("${testKeyFile}" testKey)
  if(testKey IN_LIST seen)
    message(WARNING "QV_TRUSTED_KEYS: ${testKeyFile} is a test key; its private key is "
                    "published with the sources, so anyone can sign for this program: never ship it")
  endif()
endforeach()

set(QV_SIGNING_BUILD ON)
message(STATUS "Signing build: ${QV_TRUSTED_KEY_COUNT} trusted key(s), "
               "minimum security version ${QV_MIN_SECURITY_VERSION}")
