// The ELF identification and header values the tools read in validators
// and upgrader programs (the System V ABI and its ARM supplement), and the
// one reader of a file's identification that the device checks, the
// program facts and the rehearsal share.
#pragma once

#include <cstddef>
#include <string>

namespace qv::tools::elf {

constexpr unsigned char kMagic[] = {0x7f, 'E', 'L', 'F'};
constexpr unsigned kClass32 = 1;
constexpr unsigned kClass64 = 2;
constexpr unsigned kLittleEndian = 1;
constexpr unsigned kBigEndian = 2;
constexpr unsigned kTypeExecutable = 2;
constexpr unsigned kTypeShared = 3;  // also a position-independent executable
constexpr unsigned kMachineArm = 40;

// e_ident's size, and the end of e_type and e_machine.
constexpr std::size_t kIdentSize = 16;
constexpr std::size_t kMachineEnd = 20;

// What a file's first bytes say of it, as far as they reach.
struct Identification {
  std::size_t length = 0;  // how many bytes were read
  bool magic = false;      // they begin with kMagic
  unsigned elfClass = 0;   // EI_CLASS, 0 when the bytes end before it
  unsigned encoding = 0;   // EI_DATA, the same
  // e_type and e_machine in the file's byte order, 0 when the bytes end
  // before them or the byte order is unknown.
  unsigned type = 0;
  unsigned machine = 0;

  bool HasClass() const { return length > 4; }
  bool HasIdent() const { return length >= kIdentSize; }
  bool KnownClassAndOrder() const;
  bool IsProgram() const { return type == kTypeExecutable || type == kTypeShared; }
  // A 32-bit little-endian ARM file (any type).
  bool IsArm32() const;
};

// Reads the identification from `bytes`, a file's start (any length).
Identification Identify(const std::string& bytes);

}  // namespace qv::tools::elf
