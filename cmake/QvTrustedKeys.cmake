# The keys a signing build trusts: QV_TRUSTED_KEYS, a list of 1 to 4 PEM
# Ed25519 public key files (SubjectPublicKeyInfo, as `openssl pkey -pubout`
# writes them), read here at configure time and compiled into the program as
# constant bytes, and QV_MIN_SECURITY_VERSION, the lowest security version
# it installs. A key file that is not exactly such a key, a key that is no
# valid Ed25519 point of the main subgroup, and one of the published test
# keys (unless QV_ALLOW_TEST_KEYS) stop the configure step. Prints the key id
# of each trusted key. Sets QV_SIGNING_BUILD, and with it
# QV_TRUSTED_KEY_INITIALIZERS (the keys as C++ array initializers) and
# QV_TRUSTED_KEY_COUNT.
#
# The point check needs libsodium: a small helper (package/
# trusted_key_check.cpp) is built here with the build machine's own C++
# compiler (QV_HOST_CXX) and run, also in a cross build, whose compiler
# makes programs this machine cannot run (nor can try_run).
#
# Also runs as a script, for its tests (cmake/QvTrustedKeysTests.cmake):
#   cmake -DQV_TRUSTED_KEYS=a.pub|b.pub [-DQV_MIN_SECURITY_VERSION=F]
#         [-DQV_ALLOW_TEST_KEYS=ON] [-DQV_KEY_CHECK_DIR=DIR] -P QvTrustedKeys.cmake
# (the keys separated by '|', since a test command's ';' would split it; the
# helper is built in DIR, by default ./trusted-key-check).

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.20)
  string(REPLACE "|" ";" QV_TRUSTED_KEYS "${QV_TRUSTED_KEYS}")
  get_filename_component(PROJECT_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  if(NOT DEFINED QV_MIN_SECURITY_VERSION)
    set(QV_MIN_SECURITY_VERSION 0)
  endif()
  if(NOT DEFINED QV_KEY_CHECK_DIR)
    set(QV_KEY_CHECK_DIR "${CMAKE_CURRENT_BINARY_DIR}/trusted-key-check")
  endif()
else()
  set(QV_TRUSTED_KEYS "" CACHE STRING
      "Signing build: 1 to 4 Ed25519 public key files (PEM), separated by ';' (empty: no signing)")
  set(QV_MIN_SECURITY_VERSION 0 CACHE STRING
      "Signing build: the lowest package security version installed (0 to 4294967295)")
  option(QV_ALLOW_TEST_KEYS
    "Signing build: allow trusting the published test keys of testsupport/signing-keys (tests only)"
    OFF)
  set(QV_KEY_CHECK_DIR "${CMAKE_BINARY_DIR}/trusted-key-check")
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

# Reads one public key file. Sets `out` to the 32 key bytes (a list of
# decimal byte values); stops the configure step otherwise.
# `given` is the path as QV_TRUSTED_KEYS has it: a relative one is named
# with the source tree it is taken from.
function(qv_read_public_key file given out)
  set(what "QV_TRUSTED_KEYS: ${file}")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    if(IS_ABSOLUTE "${given}")
      message(FATAL_ERROR "${what}: no such file")
    endif()
    message(FATAL_ERROR "${what}: no such file (\"${given}\" is taken relative to the source "
                        "tree, ${PROJECT_SOURCE_DIR}, not to the build directory; give an "
                        "absolute path)")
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
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

# Sets `initializer` to the bytes as a C++ initializer ("0x7e, 0x5c, ...")
# and `hex` to them as 64 hex digits.
function(qv_key_texts bytes initializer hex)
  set(digits "0123456789abcdef")
  set(list "")
  set(text "")
  foreach(byte IN LISTS bytes)
    math(EXPR high "${byte} >> 4")
    math(EXPR low "${byte} & 15")
    string(SUBSTRING "${digits}" ${high} 1 highDigit)
    string(SUBSTRING "${digits}" ${low} 1 lowDigit)
    list(APPEND list "0x${highDigit}${lowDigit}")
    string(APPEND text "${highDigit}${lowDigit}")
  endforeach()
  string(REPLACE ";" ", " list "${list}")
  set(${initializer} "${list}" PARENT_SCOPE)
  set(${hex} "${text}" PARENT_SCOPE)
endfunction()

# Builds the key check for the build machine; sets `out` to its path.
function(qv_build_key_check out)
  if(NOT QV_HOST_CXX)
    if(NOT CMAKE_SCRIPT_MODE_FILE AND NOT CMAKE_CROSSCOMPILING)
      set(QV_HOST_CXX "${CMAKE_CXX_COMPILER}")
    else()
      find_program(QV_HOST_CXX NAMES c++ g++ clang++ NO_CMAKE_FIND_ROOT_PATH)
    endif()
    if(NOT QV_HOST_CXX)
      message(FATAL_ERROR "QV_TRUSTED_KEYS: no C++ compiler for the build machine, which the "
                          "key check needs: give one with -DQV_HOST_CXX=...")
    endif()
  endif()
  set(program "${QV_KEY_CHECK_DIR}/qv-trusted-key-check")
  file(MAKE_DIRECTORY "${QV_KEY_CHECK_DIR}")
  set(flags -std=c++17 -O1 -Wall -Wextra)
  if(QV_WARNINGS_AS_ERRORS)
    list(APPEND flags -Werror)
  endif()
  execute_process(
    COMMAND "${QV_HOST_CXX}" ${flags} "-I${PROJECT_SOURCE_DIR}"
            "${PROJECT_SOURCE_DIR}/package/trusted_key_check.cpp"
            "${PROJECT_SOURCE_DIR}/package/signature_block.cpp"
            "${PROJECT_SOURCE_DIR}/package/sha256.cpp" -lsodium -lcrypto -o "${program}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "QV_TRUSTED_KEYS: the key check could not be built for the build machine "
                        "with ${QV_HOST_CXX} (it needs the build machine's libsodium and libcrypto: Debian's "
                        "libsodium-dev and libssl-dev; -DQV_HOST_CXX=... names another compiler):\n${output}")
  endif()
  set(${out} "${program}" PARENT_SCOPE)
endfunction()

if(NOT QV_MIN_SECURITY_VERSION MATCHES "^[0-9]+$" OR QV_MIN_SECURITY_VERSION GREATER 4294967295)
  message(FATAL_ERROR "QV_MIN_SECURITY_VERSION: \"${QV_MIN_SECURITY_VERSION}\" is not a number "
                      "from 0 to 4294967295")
endif()
# C reads 010 as 8: a number that means one thing here and another in the
# generated source is refused, as the packaging tool refuses it.
if(QV_MIN_SECURITY_VERSION MATCHES "^0.")
  message(FATAL_ERROR "QV_MIN_SECURITY_VERSION: \"${QV_MIN_SECURITY_VERSION}\" has a leading zero "
                      "(write the number in decimal without it)")
endif()

list(LENGTH QV_TRUSTED_KEYS QV_TRUSTED_KEY_COUNT)
if(QV_TRUSTED_KEY_COUNT GREATER 4)
  message(FATAL_ERROR "QV_TRUSTED_KEYS: ${QV_TRUSTED_KEY_COUNT} keys given; a build trusts 1 to 4")
endif()

set(keyPaths "")
set(keys "")
foreach(keyFile IN LISTS QV_TRUSTED_KEYS)
  get_filename_component(keyPath "${keyFile}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  qv_read_public_key("${keyPath}" "${keyFile}" key)
  string(REPLACE ";" "," key "${key}")
  if(key IN_LIST keys)
    message(FATAL_ERROR "QV_TRUSTED_KEYS: ${keyPath}: the same key is given twice")
  endif()
  list(APPEND keyPaths "${keyPath}")
  list(APPEND keys "${key}")
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 "${keyPath}")
  endif()
endforeach()

# The test keys' private halves are published with the sources: a program
# that trusts one installs what anyone signs. Known by the key itself, so a
# copy elsewhere is caught too.
file(GLOB testKeyFiles "${PROJECT_SOURCE_DIR}/testsupport/signing-keys/*.pub")
foreach(testKeyFile IN LISTS testKeyFiles)
  qv_read_public_key("${testKeyFile}" "${testKeyFile}" testKey)
  string(REPLACE ";" "," testKey "${testKey}")
  list(FIND keys "${testKey}" index)
  if(index LESS 0)
    continue()
  endif()
  list(GET keyPaths ${index} keyPath)
  get_filename_component(testKeyName "${testKeyFile}" NAME)
  if(NOT QV_ALLOW_TEST_KEYS)
    message(FATAL_ERROR "QV_TRUSTED_KEYS: ${keyPath} is the published test key ${testKeyName}: "
                        "its private key is published with the sources, so anyone can sign for "
                        "a program that trusts it; only a build for tests may, with "
                        "-DQV_ALLOW_TEST_KEYS=ON")
  endif()
  message(WARNING "QV_TRUSTED_KEYS: ${keyPath} is the published test key ${testKeyName} "
                  "(allowed by QV_ALLOW_TEST_KEYS): anyone can sign for this program, never ship it")
endforeach()

qv_build_key_check(keyCheck)
set(QV_TRUSTED_KEY_INITIALIZERS "")
set(QV_TRUSTED_KEY_IDS "")  # in key order, for the build note
foreach(keyPath key IN ZIP_LISTS keyPaths keys)
  string(REPLACE "," ";" key "${key}")
  qv_key_texts("${key}" initializer hex)
  execute_process(COMMAND "${keyCheck}" "${hex}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE keyId ERROR_VARIABLE checkError OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 1)
    message(FATAL_ERROR "QV_TRUSTED_KEYS: ${keyPath}: not a valid Ed25519 public key (not a point "
                        "of the curve's main subgroup; such a key verifies nothing, or signatures "
                        "anyone can make)")
  elseif(NOT status EQUAL 0)
    message(FATAL_ERROR "QV_TRUSTED_KEYS: ${keyPath}: the key check failed (${status}): "
                        "${checkError}")
  endif()
  message(STATUS "Signing build: trusted key ${keyId}: ${keyPath}")
  list(APPEND QV_TRUSTED_KEY_IDS "${keyId}")
  string(APPEND QV_TRUSTED_KEY_INITIALIZERS "    {{${initializer}}},\n")
endforeach()

set(QV_SIGNING_BUILD ON)
message(STATUS "Signing build: ${QV_TRUSTED_KEY_COUNT} trusted key(s), "
               "minimum security version ${QV_MIN_SECURITY_VERSION}")
