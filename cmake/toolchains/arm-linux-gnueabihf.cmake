# Cross build for 32-bit ARM Linux, hard float (VFP), the ARMv7-A baseline of
# Debian's armhf port. Uses Debian's cross compiler
# (g++-arm-linux-gnueabihf). For another toolchain, copy this file and change
# the compilers and the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(QV_ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${QV_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QV_ARM_TRIPLET}-g++)

set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")

# Debian installs the target's libraries and headers here.
set(QV_ARM_SYSROOT /usr/${QV_ARM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${QV_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under user-mode emulation of a Cortex-A8 (ARMv7-A, VFPv3).
set(QV_QEMU_CPU cortex-a8)
set(QV_ARM_LOADER ld-linux-armhf.so.3)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-arm-emulator.cmake)
