# Cross build for 32-bit ARM Linux, soft float, ARMv5TE: the oldest cores of
# the device's kernel line. Uses Debian's cross compiler
# (g++-arm-linux-gnueabi). For another toolchain, copy this file and change
# the compilers and the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(QV_ARM_TRIPLET arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${QV_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QV_ARM_TRIPLET}-g++)

set(CMAKE_C_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")

# Debian installs the target's libraries and headers here.
set(QV_ARM_SYSROOT /usr/${QV_ARM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${QV_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under user-mode emulation of an ARM926 (ARMv5TEJ), so an
# instruction newer than the oldest cores fails the run.
set(QV_QEMU_CPU arm926)
set(QV_ARM_LOADER ld-linux.so.3)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-arm-emulator.cmake)
