// Inner header decoding and digest comparison on arbitrary bytes and
// lengths: accepted exactly when 128 bytes are there and the identity bytes
// are right; the stored digest is compared over exactly 16 bytes.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "package/inner_file.h"

namespace qv::fuzz {

void CheckInnerHeader(const uint8_t* data, std::size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  upgradeFile::InnerFile innerFile;
  const bool accepted = innerFile.ParseHeader(bytes.data(), static_cast<unsigned>(bytes.size()));
  static const unsigned char kIdentity[] = {0xF1, 0xE2, 0xD3, 0xC4};
  QV_FUZZ_CHECK(accepted == (size >= 128 && std::memcmp(bytes.data(), kIdentity, 4) == 0));
  if (!accepted) return;

  const uint32_t fileSize = (uint32_t{bytes[12]} << 24) | (uint32_t{bytes[13]} << 16) |
                            (uint32_t{bytes[14]} << 8) | uint32_t{bytes[15]};
  QV_FUZZ_CHECK(innerFile.FileSize() == fileSize);
  unsigned char stored[16];
  std::memcpy(stored, bytes.data() + 112, 16);
  QV_FUZZ_CHECK(innerFile.ValidateMD5Hash(stored, 16));
  QV_FUZZ_CHECK(!innerFile.ValidateMD5Hash(stored, 15));
  // Arbitrary candidate bytes of arbitrary length from the rest of the input.
  std::vector<unsigned char> candidate(bytes.begin() + 128, bytes.end());
  const bool matches =
      innerFile.ValidateMD5Hash(candidate.data(), static_cast<unsigned>(candidate.size()));
  QV_FUZZ_CHECK(matches ==
                (candidate.size() >= 16 && std::memcmp(candidate.data(), stored, 16) == 0));
}

}  // namespace qv::fuzz
