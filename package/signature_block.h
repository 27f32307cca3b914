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

struct SignatureEntry {
  SignatureKeyId keyId{};
  Ed25519Signature signature{};
};

struct SignatureBlock {
  uint64_t coveredLength = 0;  // N
  Sha256Digest digest{};       // of the file's bytes 0..N-1
  uint32_t securityVersion = 0;
  std::size_t count = 0;  // entries in use, in block order
  std::array<SignatureEntry, signatureFormat::kMaxSignatures> entries{};

  // The block's bytes 0..51, which every entry signs.
  SigningMessage Message() const;
  // The encoded size of the block: 53 + 72 * count.
  std::size_t EncodedSize() const { return signatureFormat::BlockSize(count); }
};

// Decodes the block held in exactly `length` bytes at `bytes`. True when
// the magic is right, M is 1 to 4 and `length` is 53 + 72 * M; `block` is
// written only then. The covered length and digest are not checked here.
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
