#include "tools/common/elf_identification.h"

namespace qv::tools::elf {

bool Identification::KnownClassAndOrder() const {
  return (elfClass == kClass32 || elfClass == kClass64) &&
         (encoding == kLittleEndian || encoding == kBigEndian);
}

bool Identification::IsArm32() const {
  return magic && elfClass == kClass32 && encoding == kLittleEndian && machine == kMachineArm;
}

Identification Identify(const std::string& bytes) {
  Identification id;
  id.length = bytes.size();
  const auto byte = [&bytes](std::size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
  };
  id.magic =
      bytes.size() >= sizeof kMagic &&
      bytes.compare(0, sizeof kMagic, reinterpret_cast<const char*>(kMagic), sizeof kMagic) == 0;
  if (bytes.size() > 4) id.elfClass = byte(4);
  if (bytes.size() > 5) id.encoding = byte(5);
  if (bytes.size() >= kMachineEnd && (id.encoding == kLittleEndian || id.encoding == kBigEndian)) {
    const bool little = id.encoding == kLittleEndian;
    const auto half = [&](std::size_t at) {
      return little ? byte(at) | byte(at + 1) << 8u : byte(at) << 8u | byte(at + 1);
    };
    id.type = half(16);
    id.machine = half(18);
  }
  return id;
}

}  // namespace qv::tools::elf
