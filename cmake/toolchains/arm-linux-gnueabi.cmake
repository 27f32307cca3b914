# Cross build for 32-bit ARM Linux, soft float, ARMv5TE: the oldest cores of
# the device's kernel line. Uses Debian's cross compiler
# (g++-arm-linux-gnueabi). For another toolchain, copy this file and change
# the triplet, or the compilers and the sysroot after the include.
set(QV_ARM_TRIPLET arm-linux-gnueabi)
set(QV_ARM_FLAGS "-march=armv5te -mfloat-abi=soft")
# Tests run under user-mode emulation of an ARM926 (ARMv5TEJ), so an
# instruction newer than the oldest cores fails the run.
set(QV_QEMU_CPU arm926)
set(QV_ARM_LOADER ld-linux.so.3)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-common.cmake)
