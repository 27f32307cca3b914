// Outer header decoding on arbitrary bytes and lengths, judged against the
// format: accepted exactly when 128 bytes are there, the identity bytes are
// right and the stored digest is the MD5 of bytes 0 to 111.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/reference_md5.h"
#include "package/upgrade_file_information.h"

namespace qv::fuzz {

void CheckOuterHeader(const uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that a read past the given length is
  // caught by the address sanitizer.
  std::vector<unsigned char> bytes(data, data + size);
  upgradeFile::UpgradeFileInformation information;
  const bool accepted = information.ParseHeader(bytes.data(), static_cast<unsigned>(bytes.size()));

  bool expected = false;
  if (size >= 128) {
    static const unsigned char kIdentity[] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
    unsigned char digest[16];
    ReferenceMd5(bytes.data(), 112, nullptr, 0, digest);
    expected = std::memcmp(bytes.data(), kIdentity, 6) == 0 &&
               std::memcmp(bytes.data() + 112, digest, 16) == 0;
  }
  QV_FUZZ_CHECK(accepted == expected);
  QV_FUZZ_CHECK(accepted == information.Parsed());
  QV_FUZZ_CHECK(accepted || !information.ErrorMessage().empty());
  if (!accepted) return;

  // Whole-width text fields, and the size and digest as stored.
  QV_FUZZ_CHECK(information.TextA().size() == 32);
  QV_FUZZ_CHECK(information.TextB().size() == 16);
  QV_FUZZ_CHECK(information.TextC().size() == 8);
  QV_FUZZ_CHECK(information.TextD().size() == 8);
  QV_FUZZ_CHECK(information.TextE().size() == 8);
  const uint32_t fileSize = (uint32_t{bytes[88]} << 24) | (uint32_t{bytes[89]} << 16) |
                            (uint32_t{bytes[90]} << 8) | uint32_t{bytes[91]};
  QV_FUZZ_CHECK(information.FileSize() == fileSize);
  QV_FUZZ_CHECK(std::memcmp(information.Digest().data(), bytes.data() + 112, 16) == 0);
}

}  // namespace qv::fuzz
