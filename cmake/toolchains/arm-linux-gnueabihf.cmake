# Cross build for 32-bit ARM Linux, hard float (VFP), the ARMv7-A baseline of
# Debian's armhf port. Uses Debian's cross compiler
# (g++-arm-linux-gnueabihf). For another toolchain, copy this file and change
# the triplet, or the compilers and the sysroot after the include.
set(QV_ARM_TRIPLET arm-linux-gnueabihf)
set(QV_ARM_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
# Tests run under user-mode emulation of a Cortex-A8 (ARMv7-A, VFPv3).
set(QV_QEMU_CPU cortex-a8)
set(QV_ARM_LOADER ld-linux-armhf.so.3)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-common.cmake)
