// The decoded signature block of a package, and the pieces every signer and
// verifier of it shares: the signing message and the key id.
//
// The record has a fixed size and owns no heap memory, since the device
// decodes it while memory is short. The layout is in signature_format.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "package/signature_format.h"

namespace qv::upgradeFile {

using Sha256Digest = std::array<unsigned char, signatureFormat::kDigestSize>;
using Ed25519PublicKey = std::array<unsigned char, signatureFormat::kPublicKeySize>;
using SignatureKeyId = std::array<unsigned char, signatureFormat::kKeyIdSize>;
using Ed25519Signature = std::array<unsigned char, signatureFormat::kSignatureSize>;
using SigningMessage = std::array<unsigned char, signatureFormat::kSigningMessageSize>;
using EncodedSignatureBlock = std::array<unsigned char, signatureFormat::kMaxBlockSize>;
// A device class as the block holds it: the name, then NUL bytes to 32.
using DeviceClass = std::array<unsigned char, signatureFormat::kDeviceClassSize>;

struct SignatureEntry {
  SignatureKeyId keyId{};
  Ed25519Signature signature{};
};

struct SignatureBlock {
  uint64_t coveredLength = 0;  // N
  Sha256Digest digest{};       // of the file's bytes 0..N-1
  uint32_t securityVersion = 0;
  DeviceClass deviceClass{};  // the hardware model the package is for
  std::size_t count = 0;      // entries in use, in block order
  std::array<SignatureEntry, signatureFormat::kMaxSignatures> entries{};

  // The block's bytes 0..83, which every entry signs.
  SigningMessage Message() const;
  // The encoded size of the block: 85 + 72 * count.
  std::size_t EncodedSize() const { return signatureFormat::BlockSize(count); }
};

// The rule of a device class, for messages.
constexpr const char* kDeviceClassRule = "1 to 32 characters of A-Z, a-z, 0-9, '.', '_' and '-'";

// True when `field` is a device class field: 1 to 32 bytes of
// [A-Za-z0-9._-], then only NUL bytes.
bool ValidDeviceClass(const DeviceClass& field);

// The field of the class `name`. False, `field` unwritten, when `name` is
// not 1 to 32 characters of [A-Za-z0-9._-].
bool MakeDeviceClass(const std::string& name, DeviceClass& field);

// The class's name: the field up to its first NUL byte.
std::string DeviceClassName(const DeviceClass& field);

// Decodes the block held in exactly `length` bytes at `bytes`. True when
// the magic is right, the device class field is valid, M is 1 to 4 and
// `length` is 85 + 72 * M; `block` is written only then. The covered length
// and digest are not checked here.
bool DecodeSignatureBlock(const unsigned char* bytes, std::size_t length, SignatureBlock& block);

// Encodes `block` into `encoded`, of which the first block.EncodedSize()
// bytes are then the block. False, with `encoded` unwritten, when the count
// is outside 1 to 4.
bool EncodeSignatureBlock(const SignatureBlock& block, EncodedSignatureBlock& encoded);

// The key id of a public key: the first 8 bytes of its SHA-256.
SignatureKeyId KeyIdOf(const Ed25519PublicKey& publicKey);

// The 16 lower-case hex digits of a key id.
std::string KeyIdHex(const SignatureKeyId& keyId);

// True when `signature` is a valid Ed25519 signature of `message` by
// `publicKey`. Neither this nor anything else in the verifying path needs
// sodium_init(), so a verifier opens no random source.
bool VerifyEd25519(const SigningMessage& message, const Ed25519Signature& signature,
                   const Ed25519PublicKey& publicKey);

}  // namespace qv::upgradeFile
