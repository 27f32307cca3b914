# FindLibcrypto: OpenSSL's libcrypto, whose low-level SHA256_* calls are the
# streaming SHA-256 of the signature block (package/sha256.cpp). Defines
# Libcrypto_FOUND and the imported target Libcrypto::crypto, global, so that
# every folder of the build may link it.
#
# On the build machine it is Debian's libssl-dev (through FindOpenSSL; with
# QV_STATIC the static archive, as CMAKE_FIND_LIBRARY_SUFFIXES is .a then).
#
# In an ARM cross build (a toolchain file that sets QV_ARM_TRIPLET) it is the
# static archive and the headers of Debian's libssl-dev for the target's
# architecture (armel or armhf), so that programs run under qemu and on the
# device without it. That package cannot be installed beside the host's
# libssl-dev when their versions differ, so it is fetched with
# `apt-get download` into QV_ARM_PACKAGE_CACHE and unpacked there with
# `dpkg-deb -x`, once, never installed; a package in the cache is used
# without asking the archive again (delete the cache to take a newer one).
# The fetch needs the architecture's package lists (scripts/install-deps).

if(CMAKE_CROSSCOMPILING AND QV_ARM_TRIPLET)
  set(QV_ARM_PACKAGE_CACHE "${PROJECT_SOURCE_DIR}/build/arm-packages" CACHE PATH
      "Where the target's Debian packages that are not installed (libssl-dev) are fetched")
  if(QV_ARM_TRIPLET STREQUAL "arm-linux-gnueabihf")
    set(_qv_deb_arch armhf)
  else()
    set(_qv_deb_arch armel)
  endif()

  # Leaves in `result` the directory the cached libssl-dev:<arch> is
  # unpacked in, fetching and unpacking it first when needed; empty when
  # that failed, with the reason shown.
  function(_qv_unpacked_libssl_dev arch cache result)
    set(${result} "" PARENT_SCOPE)
    file(MAKE_DIRECTORY "${cache}")
    # Two builds configured at once fetch one copy.
    file(LOCK "${cache}/.lock" GUARD FUNCTION TIMEOUT 600)
    file(GLOB debs "${cache}/libssl-dev_*_${arch}.deb")
    if(NOT debs)
      message(STATUS "Fetching libssl-dev:${arch} into ${cache} (apt-get download, not installed)")
      execute_process(
        COMMAND apt-get download -q -o APT::Sandbox::User=root libssl-dev:${arch}
        WORKING_DIRECTORY "${cache}"
        RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
      file(GLOB debs "${cache}/libssl-dev_*_${arch}.deb")
      if(NOT status EQUAL 0 OR NOT debs)
        message(WARNING "apt-get download libssl-dev:${arch} failed (the ${arch} package lists "
                        "come with scripts/install-deps):\n${output}")
        return()
      endif()
    endif()
    list(SORT debs)
    list(GET debs -1 deb)
    set(dir "${cache}/libssl-dev-${arch}")
    set(from "")
    if(EXISTS "${dir}.from")
      file(READ "${dir}.from" from)
    endif()
    if(NOT from STREQUAL deb)
      file(REMOVE_RECURSE "${dir}" "${dir}.from")
      execute_process(COMMAND dpkg-deb -x "${deb}" "${dir}"
                      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
      if(NOT status EQUAL 0)
        message(WARNING "dpkg-deb -x ${deb} failed:\n${output}")
        return()
      endif()
      file(WRITE "${dir}.from" "${deb}")
    endif()
    set(${result} "${dir}" PARENT_SCOPE)
  endfunction()

  _qv_unpacked_libssl_dev(${_qv_deb_arch} "${QV_ARM_PACKAGE_CACHE}" _qv_libssl_dir)
  # A cache emptied since the last configure leaves paths to nothing.
  foreach(variable Libcrypto_LIBRARY Libcrypto_INCLUDE_DIR Libcrypto_CONFIGURATION_INCLUDE_DIR)
    if(${variable} AND NOT EXISTS "${${variable}}")
      unset(${variable} CACHE)
    endif()
  endforeach()
  if(_qv_libssl_dir)
    find_library(Libcrypto_LIBRARY NAMES libcrypto.a
                 PATHS "${_qv_libssl_dir}/usr/lib/${QV_ARM_TRIPLET}"
                 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    find_path(Libcrypto_INCLUDE_DIR openssl/sha.h PATHS "${_qv_libssl_dir}/usr/include"
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    # configuration.h differs per architecture and lies apart.
    find_path(Libcrypto_CONFIGURATION_INCLUDE_DIR openssl/configuration.h
              PATHS "${_qv_libssl_dir}/usr/include/${QV_ARM_TRIPLET}"
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  set(_qv_libcrypto_required Libcrypto_LIBRARY Libcrypto_INCLUDE_DIR
      Libcrypto_CONFIGURATION_INCLUDE_DIR)
  mark_as_advanced(Libcrypto_CONFIGURATION_INCLUDE_DIR)
else()
  find_package(OpenSSL QUIET COMPONENTS Crypto)
  if(OpenSSL_FOUND)
    set(Libcrypto_LIBRARY "${OPENSSL_CRYPTO_LIBRARY}")
    set(Libcrypto_INCLUDE_DIR "${OPENSSL_INCLUDE_DIR}")
  endif()
  set(_qv_libcrypto_required Libcrypto_LIBRARY Libcrypto_INCLUDE_DIR)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Libcrypto REQUIRED_VARS ${_qv_libcrypto_required})
mark_as_advanced(Libcrypto_INCLUDE_DIR Libcrypto_LIBRARY)

if(Libcrypto_FOUND AND NOT TARGET Libcrypto::crypto)
  set(_qv_libcrypto_includes "${Libcrypto_INCLUDE_DIR}")
  if(Libcrypto_CONFIGURATION_INCLUDE_DIR)
    list(APPEND _qv_libcrypto_includes "${Libcrypto_CONFIGURATION_INCLUDE_DIR}")
  endif()
  add_library(Libcrypto::crypto UNKNOWN IMPORTED GLOBAL)
  set_target_properties(Libcrypto::crypto PROPERTIES
    IMPORTED_LOCATION "${Libcrypto_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${_qv_libcrypto_includes}")
endif()
