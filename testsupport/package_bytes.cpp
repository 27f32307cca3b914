/*
 * Builds and alters upgrade packages held in memory: a 128-byte outer header, then a 128-byte
 * inner header and its payload for each file. The outer digest covers only the first 112 bytes of
 * its own header, while an inner digest covers the first 112 bytes of its header and then the
 * payload. A test that changes a covered byte therefore has to call the matching Fix function
 * afterwards if the digest is to agree again.
 */
#include "testsupport/package_bytes.h"

#include <cstdio>
#include <iterator>

namespace qv::testsupport {

namespace {

// The layout again, on purpose not taken from package/package_format.h.
constexpr std::size_t kHeader = 128;
constexpr std::size_t kDigestAt = 112;
constexpr std::size_t kOuterFileSizeAt = 88;
constexpr std::size_t kInnerFileSizeAt = 12;

uint32_t GetBigEndian32(const std::string& bytes, std::size_t offset) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The cast stops a byte of 0x80 or more from being sign-extended where char is signed, which
    // would set the upper bits of the result.
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

void PutDigest(std::string& bytes, std::size_t offset, const Digest& digest) {
  for (std::size_t i = 0; i < digest.size(); ++i) bytes[offset + i] = static_cast<char>(digest[i]);
}

}  // namespace

// ReferenceMd5 is in reference_md5_openssl.cpp (host) or
// reference_md5_portable.cpp (cross builds).

std::string DigestHex(const Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

void PutBigEndian32(std::string& bytes, std::size_t offset, uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  }
}

std::string BuildPackageBytes(const std::vector<std::string>& payloads, int64_t outerFileSize) {
  uint32_t total = 0;
  for (const std::string& payload : payloads) total += static_cast<uint32_t>(payload.size());

  std::string package(kHeader, '\0');
  const unsigned char outerIdentity[] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
  for (std::size_t i = 0; i < sizeof outerIdentity; ++i)
    package[i] = static_cast<char>(outerIdentity[i]);
  PutBigEndian32(package, kOuterFileSizeAt,
                 outerFileSize < 0 ? total : static_cast<uint32_t>(outerFileSize));
  // Has to follow the size at offset 88, which lies within the digested bytes.
  FixOuterDigest(package);

  for (const std::string& payload : payloads) {
    std::string inner(kHeader, '\0');
    const unsigned char innerIdentity[] = {0xF1, 0xE2, 0xD3, 0xC4};
    for (std::size_t i = 0; i < sizeof innerIdentity; ++i)
      inner[i] = static_cast<char>(innerIdentity[i]);
    PutBigEndian32(inner, kInnerFileSizeAt, static_cast<uint32_t>(payload.size()));
    PutDigest(inner, kDigestAt, ReferenceMd5(inner.substr(0, kDigestAt) + payload));
    package += inner;
    package += payload;
  }
  return package;
}

void IncrementByte(std::string& bytes, std::size_t offset, int delta) {
  // The sum wraps when it is stored: 0xff plus 1 gives 0x00, and 0x00 minus 1 gives 0xff.
  bytes[offset] = static_cast<char>(static_cast<unsigned char>(bytes[offset]) + delta);
}

void FixOuterDigest(std::string& package) {
  PutDigest(package, kDigestAt, ReferenceMd5(package.substr(0, kDigestAt)));
}

bool InnerHeaderOffset(const std::string& package, std::size_t position, std::size_t& offset) {
  std::size_t at = kHeader;
  for (std::size_t i = 0; i < position; ++i) {
    if (at + kHeader > package.size()) return false;
    // With a first payload of 10 bytes, position 1 is found at 128 + 128 + 10 = 266.
    at += kHeader + GetBigEndian32(package, at + kInnerFileSizeAt);
  }
  // Only the header has to fit here; the payload may be cut short, so FixInnerDigest checks that
  // itself.
  if (at + kHeader > package.size()) return false;
  offset = at;
  return true;
}

bool FixInnerDigest(std::string& package, std::size_t position) {
  std::size_t at = 0;
  if (!InnerHeaderOffset(package, position, at)) return false;
  const std::size_t payloadSize = GetBigEndian32(package, at + kInnerFileSizeAt);
  if (at + kHeader + payloadSize > package.size()) return false;
  PutDigest(
      package, at + kDigestAt,
      ReferenceMd5(package.substr(at, kDigestAt) + package.substr(at + kHeader, payloadSize)));
  return true;
}

std::string PatternBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // As 131 is odd, 256 bytes in a row are all different and then repeat. Seed 1 gives 1, 132, 7.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return bytes;
}

}  // namespace qv::testsupport
