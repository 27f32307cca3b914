/*
 * Decodes the 128-byte outer header of a package and accepts it when its identity and its own MD5
 * digest match. UpgradeFile calls ParseHeader before it reads any inner file, then uses the
 * decoded file size, the sum of the payload sizes without headers, to recognise the end of the
 * package. A refusal leaves both a text and a fault kind.
 */
#include "package/upgrade_file_information.h"

#include <cstring>

#include "md5/md5.h"
#include "package/package_format.h"

namespace qv::upgradeFile {

namespace {

// Takes exactly `size` bytes, NUL padding included; the caller guarantees that they lie within the
// buffer.
std::string DecodeText(const unsigned char* buffer, unsigned offset, unsigned size) {
  return std::string(reinterpret_cast<const char*>(buffer + offset), size);
}

}  // namespace

bool UpgradeFileInformation::ParseHeader(const unsigned char* buffer, unsigned length) {
  using namespace format;
  if (length < kHeaderSize) {
    errorMessage = "Buffer is smaller than header size";
    fault = HeaderFault::kShortBuffer;
    return false;
  }
  if (std::memcmp(buffer, kOuterIdentity, kOuterIdentitySize) != 0) {
    errorMessage = "Header identity failed";
    fault = HeaderFault::kIdentity;
    return false;
  }
  shortNumber = DecodeBigEndian16(buffer + kOuterShortNumberOffset);
  textA = DecodeText(buffer, kOuterTextAOffset, kOuterTextASize);
  textB = DecodeText(buffer, kOuterTextBOffset, kOuterTextBSize);
  textC = DecodeText(buffer, kOuterTextCOffset, kOuterTextCSize);
  numberA = DecodeBigEndian32(buffer + kOuterNumberAOffset);
  textD = DecodeText(buffer, kOuterTextDOffset, kOuterTextDSize);
  textE = DecodeText(buffer, kOuterTextEOffset, kOuterTextESize);
  numberB = DecodeBigEndian32(buffer + kOuterNumberBOffset);
  fileSize = DecodeBigEndian32(buffer + kOuterFileSizeOffset);
  std::memcpy(digest.data(), buffer + kDigestOffset, kDigestSize);

  md5_state state;
  md5_init(&state);
  // The digest covers just the bytes before itself, the first 112 of 128. The fields are already
  // filled by now, so after a mismatch they hold unverified values and must not be used.
  md5_append(&state, buffer, static_cast<int>(kDigestOffset));
  unsigned char computed[kDigestSize];
  md5_finish(&state, computed);
  if (std::memcmp(computed, digest.data(), kDigestSize) != 0) {
    errorMessage = "Header MD5 check failed";
    fault = HeaderFault::kDigest;
    return false;
  }
  parsed = true;
  return true;
}

unsigned UpgradeFileInformation::HeaderSize() const { return format::kHeaderSize; }

}  // namespace qv::upgradeFile
