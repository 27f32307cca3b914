// The one check of a package's signature block, shared by the packaging
// tool's verify and the device's reader.
//
// The caller walks the package as always, computes the SHA-256 of bytes
// 0..N-1 alongside MD5 in the same pass, then reads what follows N (at most
// signatureFormat::kTailReadSize bytes) and hands both here. Nothing in the
// check allocates memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "package/signature_block.h"

namespace qv::upgradeFile {

// Why a check failed, in the order the check tests.
enum class SignatureFailure {
  kNone,
  kNoSignature,            // the file ends at N
  kOlderFormat,            // a block of the first version ("QVSIGN01")
  kMalformed,              // magic, class field, count or file length wrong
  kLengthMismatch,         // the block's N is not the package's end
  kDigestMismatch,         // the block's SHA-256 is not the package's
  kNoTrustedSignature,     // no entry verifies with a trusted key
  kDeviceClassMismatch,    // a trusted entry verified, but for another device class
  kSecurityVersionTooLow,  // a trusted entry verified, but the version is too old
};

struct SignatureCheckResult {
  SignatureFailure failure = SignatureFailure::kNone;
  // Decoded from kLengthMismatch on (a malformed block is not decoded).
  SignatureBlock block;
  // On success, kDeviceClassMismatch and kSecurityVersionTooLow: the first
  // entry, in block order, that verified, and the trusted key it verified with.
  std::size_t signatureIndex = 0;
  std::size_t trustedKeyIndex = 0;
  uint32_t minimumSecurityVersion = 0;
  DeviceClass deviceClass{};  // the device's, when it was given
};

struct SignatureCheckInput {
  uint64_t packageEnd = 0;       // N, where the reader's walk ended
  uint64_t fileLength = 0;       // the file's total length
  Sha256Digest packageDigest{};  // SHA-256 of bytes 0..N-1, computed by the caller
  // The bytes from N on: min(fileLength - N, kTailReadSize) of them.
  const unsigned char* tail = nullptr;
  std::size_t tailLength = 0;
  const Ed25519PublicKey* trustedKeys = nullptr;
  std::size_t trustedKeyCount = 0;
  // The device's class, compared over all 32 bytes with the block's; null:
  // the class is not checked (the packaging tool without --device-class).
  const DeviceClass* deviceClass = nullptr;
  uint32_t minimumSecurityVersion = 0;
};

// Checks the block after N, in this order: present, not of the first
// version, well formed, covering the package, matching its digest, signed by
// a trusted key (trying every entry in block order against every trusted key
// with its key id), for the device's class, of at least the minimum
// security version. True when all hold; `result` tells, on every path, what
// failed or which entry verified.
bool CheckSignatureBlock(const SignatureCheckInput& input, SignatureCheckResult& result);

// The failure's text, as the device reports it: "No signature",
// "Signature block of an older format (QVSIGN01)", "Malformed signature
// block", "Signed length does not match the package", "Signed digest does
// not match the package", "No trusted signature", "Package is for device
// class X; this device is Y", "Package security version V is below the
// minimum F". Empty on success.
std::string SignatureFailureText(const SignatureCheckResult& result);

}  // namespace qv::upgradeFile
