# What the ARM toolchain files share, included by them after they set
# QV_ARM_TRIPLET (Debian's cross compiler's prefix, also the sysroot's name),
# QV_ARM_FLAGS (the target's core and floating point), QV_QEMU_CPU (the
# emulated core of the tests) and QV_ARM_LOADER (the dynamic loader's name in
# the sysroot).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER ${QV_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QV_ARM_TRIPLET}-g++)
set(CMAKE_C_FLAGS_INIT "${QV_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QV_ARM_FLAGS}")

# Debian installs the target's libraries and headers here.
set(QV_ARM_SYSROOT /usr/${QV_ARM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${QV_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The emulator that runs cross-built tests on the build machine.
#
# A dynamically linked program is started through the sysroot's own loader,
# told to search only the sysroot's libraries and not the loader cache. Left
# to itself the program's loader reads the build machine's /etc/ld.so.cache,
# which lists Debian's multiarch ARM C library (libc6:armel, libc6:armhf) when
# that is installed; qemu's -L prefix then pairs the toolchain's loader with a
# C library of another build, and the pair crashes (in fork, for one). A
# static program (QV_STATIC) needs no loader.
find_program(QV_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(QV_QEMU_ARM)
  if(QV_STATIC)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_QEMU_ARM} -cpu ${QV_QEMU_CPU} -L ${QV_ARM_SYSROOT})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${QV_QEMU_ARM} -cpu ${QV_QEMU_CPU} -L ${QV_ARM_SYSROOT}
        ${QV_ARM_SYSROOT}/lib/${QV_ARM_LOADER} --inhibit-cache --library-path ${QV_ARM_SYSROOT}/lib)
  endif()
endif()
