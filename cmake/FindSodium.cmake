# FindSodium: libsodium, for SHA-256 and Ed25519 (the signature block).
# Defines Sodium_FOUND and the imported target Sodium::sodium. With QV_STATIC
# the static archive is found (CMAKE_FIND_LIBRARY_SUFFIXES is .a then). The
# target is global, so every folder of the build may link it.
#
# In an ARM cross build (a toolchain file that sets QV_ARM_TRIPLET) the
# library comes from Debian's multiarch package (libsodium-dev:armel or
# :armhf), which lies outside the toolchain's sysroot: the archive from
# /usr/lib/<triplet>, always static, so that programs run under qemu and on
# the device without it; the headers, the same for every architecture, from
# /usr/include through a directory of their own, so that the host's other
# headers stay out of the cross build.
if(CMAKE_CROSSCOMPILING AND QV_ARM_TRIPLET)
  find_library(Sodium_LIBRARY NAMES libsodium.a PATHS /usr/lib/${QV_ARM_TRIPLET}
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(Sodium_HOST_INCLUDE_DIR sodium.h PATHS /usr/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  mark_as_advanced(Sodium_HOST_INCLUDE_DIR)
  if(Sodium_LIBRARY AND Sodium_HOST_INCLUDE_DIR)
    set(Sodium_INCLUDE_DIR ${CMAKE_BINARY_DIR}/sodium-include)
    file(MAKE_DIRECTORY ${Sodium_INCLUDE_DIR})
    file(CREATE_LINK ${Sodium_HOST_INCLUDE_DIR}/sodium.h ${Sodium_INCLUDE_DIR}/sodium.h SYMBOLIC)
    file(CREATE_LINK ${Sodium_HOST_INCLUDE_DIR}/sodium ${Sodium_INCLUDE_DIR}/sodium SYMBOLIC)
  endif()
else()
  find_path(Sodium_INCLUDE_DIR sodium.h)
  find_library(Sodium_LIBRARY NAMES sodium)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Sodium REQUIRED_VARS Sodium_LIBRARY Sodium_INCLUDE_DIR)
mark_as_advanced(Sodium_INCLUDE_DIR Sodium_LIBRARY)

if(Sodium_FOUND AND NOT TARGET Sodium::sodium)
  add_library(Sodium::sodium UNKNOWN IMPORTED GLOBAL)
  set_target_properties(Sodium::sodium PROPERTIES
    IMPORTED_LOCATION "${Sodium_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Sodium_INCLUDE_DIR}")
endif()
