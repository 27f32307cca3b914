/*
 * Decodes an inner header into fields and later compares a digest computed elsewhere with the one
 * stored there.
 */
#include "package/inner_file_information.h"

#include <cstring>

#include "package/package_format.h"

namespace qv::upgradeFile {

bool InnerFileInformation::ParseHeader(const unsigned char* buffer, unsigned length) {
  using namespace format;
  // This test comes first because the reads below reach up to byte 127.
  if (length < kHeaderSize) {
    errorMessage = "Buffer is smaller than header size";
    return false;
  }
  if (std::memcmp(buffer, kInnerIdentity, kInnerIdentitySize) != 0) {
    errorMessage = "Internal file header identity failed";
    return false;
  }
  numberA = DecodeBigEndian32(buffer + kInnerNumberAOffset);
  numberB = DecodeBigEndian32(buffer + kInnerNumberBOffset);
  fileSize = DecodeBigEndian32(buffer + kInnerFileSizeOffset);
  // The width is passed explicitly, so a NUL does not end the text: two letters followed by 30
  // NULs give a size of 32, not 2.
  textA = std::string(reinterpret_cast<const char*>(buffer + kInnerTextAOffset), kInnerTextASize);
  std::memcpy(digest.data(), buffer + kDigestOffset, kDigestSize);
  return true;
}

bool InnerFileInformation::ValidateMD5Hash(unsigned char* computedDigest, unsigned length) const {
  if (length < format::kDigestSize) return false;
  return std::memcmp(computedDigest, digest.data(), format::kDigestSize) == 0;
}

}  // namespace qv::upgradeFile
