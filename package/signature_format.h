// The signature block layout, written down once for every reader and writer
// of it, and the two DER forms of Ed25519 keys that key files hold.
//
// The block is optional and sits right after the package's end N (the end
// the reader's walk finds), so a reader that does not look for it never sees
// it. Numbers are unsigned big-endian, like the package's own:
//
//   magic "QVSIGN02" (8) | N, bytes covered (8) | SHA-256 of bytes 0..N-1 (32)
//   | security version (4) | device class (32) | M, signatures (1, 1..4)
//   | M x signature entry
//
// The device class names the hardware model the package is for: 1 to 32
// bytes of [A-Za-z0-9._-], padded with NUL bytes to 32. A signature entry is
// the key id (8, the first bytes of the SHA-256 of the 32-byte Ed25519
// public key) followed by the Ed25519 signature (64, RFC 8032 pure Ed25519)
// of the block's bytes 0..83, the signing message. The file ends right after
// the last entry: its length is exactly N + 85 + 72 * M. The first version of
// the block ("QVSIGN01", without the class) is no longer written, and a
// device refuses it by name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::upgradeFile::signatureFormat {

constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kMagicSize = 8;
constexpr unsigned char kMagic[kMagicSize] = {'Q', 'V', 'S', 'I', 'G', 'N', '0', '2'};
constexpr unsigned char kOlderMagic[kMagicSize] = {'Q', 'V', 'S', 'I', 'G', 'N', '0', '1'};
constexpr std::size_t kCoveredLengthOffset = 8;
constexpr std::size_t kDigestOffset = 16;
constexpr std::size_t kDigestSize = 32;  // SHA-256
constexpr std::size_t kSecurityVersionOffset = 48;
constexpr std::size_t kDeviceClassOffset = 52;
constexpr std::size_t kDeviceClassSize = 32;
constexpr std::size_t kSigningMessageSize = 84;  // bytes 0..83 are what is signed
constexpr std::size_t kCountOffset = 84;
constexpr std::size_t kEntriesOffset = 85;  // also the size of the block without entries

constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kSignatureSize = 64;  // Ed25519
constexpr std::size_t kEntrySize = kKeyIdSize + kSignatureSize;
constexpr std::size_t kMinSignatures = 1;
constexpr std::size_t kMaxSignatures = 4;
constexpr std::size_t kMaxBlockSize = kEntriesOffset + kEntrySize * kMaxSignatures;
// What a reader takes from the bytes after N: the largest block and one more
// byte, so that a byte after a block is seen.
constexpr std::size_t kTailReadSize = kMaxBlockSize + 1;

constexpr std::size_t BlockSize(std::size_t signatureCount) {
  return kEntriesOffset + kEntrySize * signatureCount;
}

// Ed25519 keys.
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kPrivateSeedSize = 32;  // the RFC 8032 private key

// Key files are PEM: "-----BEGIN PUBLIC KEY-----" around the base64 of a
// SubjectPublicKeyInfo, and "-----BEGIN PRIVATE KEY-----" around an
// unencrypted PKCS#8 PrivateKeyInfo, as `openssl genpkey -algorithm ed25519`
// and `openssl pkey -pubout` write them. For Ed25519 (OID 1.3.101.112, no
// parameters) each DER form is a fixed prefix followed by the 32 key bytes:
//
//   SubjectPublicKeyInfo (44 bytes):
//     30 2A  SEQUENCE { 30 05 06 03 2B 65 70  AlgorithmIdentifier
//                       03 21 00 <public key> BIT STRING }
//   PrivateKeyInfo (48 bytes):
//     30 2E  SEQUENCE { 02 01 00  version 0
//                       30 05 06 03 2B 65 70  AlgorithmIdentifier
//                       04 22 04 20 <seed>    OCTET STRING { OCTET STRING } }
//
// Nothing else is accepted: no other algorithm, no optional attributes or
// public key in the private form (PKCS#8 version 1), no other length.
constexpr std::size_t kPublicKeyDerPrefixSize = 12;
constexpr unsigned char kPublicKeyDerPrefix[kPublicKeyDerPrefixSize] = {
    0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::size_t kPublicKeyDerSize = kPublicKeyDerPrefixSize + kPublicKeySize;
constexpr std::size_t kPrivateKeyDerPrefixSize = 16;
constexpr unsigned char kPrivateKeyDerPrefix[kPrivateKeyDerPrefixSize] = {
    0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::size_t kPrivateKeyDerSize = kPrivateKeyDerPrefixSize + kPrivateSeedSize;
// The AlgorithmIdentifier alone, to tell another algorithm from a damaged key.
constexpr std::size_t kEd25519AlgorithmSize = 7;
constexpr unsigned char kEd25519Algorithm[kEd25519AlgorithmSize] = {0x30, 0x05, 0x06, 0x03,
                                                                    0x2B, 0x65, 0x70};

inline uint64_t DecodeBigEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

inline void EncodeBigEndian64(unsigned char* bytes, uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

}  // namespace qv::upgradeFile::signatureFormat
