// The upgrade package layout, written down once for the reader and the writer.
//
// A package is an outer header followed by inner files, each an inner header
// and its payload, with no gaps:
//
//   outer header (128) | inner header 0 (128) | payload 0 | inner header 1 | ...
//
// Outer header: identity 55 DE AD BE EF 55 (6), shortNumber (2), textA (32),
// textB (16), textC (8), numberA (4), textD (8), textE (8), numberB (4),
// fileSize (4, the sum of all payload sizes), reserved (20), digest (16, MD5
// of bytes 0..111).
//
// Inner header: identity F1 E2 D3 C4 (4), numberA (4), numberB (4),
// fileSize (4, the payload size), textA (32), reserved (64), digest (16, MD5
// of bytes 0..111 followed by the whole payload).
//
// Numbers are unsigned big-endian. Texts have a fixed width and are taken
// whole, NUL bytes included. The package ends after the first inner files
// whose payload sizes add up to the outer fileSize.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::upgradeFile::format {

constexpr unsigned kHeaderSize = 128;
constexpr unsigned kDigestOffset = 112;  // also the number of header bytes digested
constexpr unsigned kDigestSize = 16;
constexpr std::size_t kWorkBufferSize = 1024;

constexpr unsigned kOuterIdentitySize = 6;
constexpr unsigned char kOuterIdentity[kOuterIdentitySize] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
constexpr unsigned kOuterShortNumberOffset = 6;
constexpr unsigned kOuterTextAOffset = 8;
constexpr unsigned kOuterTextASize = 32;
constexpr unsigned kOuterTextBOffset = 40;
constexpr unsigned kOuterTextBSize = 16;
constexpr unsigned kOuterTextCOffset = 56;
constexpr unsigned kOuterTextCSize = 8;
constexpr unsigned kOuterNumberAOffset = 64;
constexpr unsigned kOuterTextDOffset = 68;
constexpr unsigned kOuterTextDSize = 8;
constexpr unsigned kOuterTextEOffset = 76;
constexpr unsigned kOuterTextESize = 8;
constexpr unsigned kOuterNumberBOffset = 84;
constexpr unsigned kOuterFileSizeOffset = 88;
constexpr unsigned kOuterReservedOffset = 92;
constexpr unsigned kOuterReservedSize = 20;

constexpr unsigned kInnerIdentitySize = 4;
constexpr unsigned char kInnerIdentity[kInnerIdentitySize] = {0xF1, 0xE2, 0xD3, 0xC4};
constexpr unsigned kInnerNumberAOffset = 4;
constexpr unsigned kInnerNumberBOffset = 8;
constexpr unsigned kInnerFileSizeOffset = 12;
constexpr unsigned kInnerTextAOffset = 16;
constexpr unsigned kInnerTextASize = 32;
constexpr unsigned kInnerReservedOffset = 48;
constexpr unsigned kInnerReservedSize = 64;

inline uint16_t DecodeBigEndian16(const unsigned char* bytes) {
  return static_cast<uint16_t>((static_cast<unsigned>(bytes[0]) << 8) | bytes[1]);
}

inline uint32_t DecodeBigEndian32(const unsigned char* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

inline void EncodeBigEndian16(unsigned char* bytes, uint16_t value) {
  bytes[0] = static_cast<unsigned char>(value >> 8);
  bytes[1] = static_cast<unsigned char>(value);
}

inline void EncodeBigEndian32(unsigned char* bytes, uint32_t value) {
  bytes[0] = static_cast<unsigned char>(value >> 24);
  bytes[1] = static_cast<unsigned char>(value >> 16);
  bytes[2] = static_cast<unsigned char>(value >> 8);
  bytes[3] = static_cast<unsigned char>(value);
}

}  // namespace qv::upgradeFile::format
