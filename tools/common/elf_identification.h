// The ELF identification and header values the tool reads in validators
// and upgrader programs (the System V ABI and its ARM supplement).
#pragma once

namespace qv::tools::elf {

constexpr unsigned char kMagic[] = {0x7f, 'E', 'L', 'F'};
constexpr unsigned kClass32 = 1;
constexpr unsigned kClass64 = 2;
constexpr unsigned kLittleEndian = 1;
constexpr unsigned kBigEndian = 2;
constexpr unsigned kTypeExecutable = 2;
constexpr unsigned kTypeShared = 3;  // also a position-independent executable
constexpr unsigned kMachineArm = 40;

}  // namespace qv::tools::elf
