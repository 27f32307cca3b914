/*
 * Decides whether the bytes after a package's end are a signature block that vouches for it.
 * CheckSignatureBlock stops at the first failed test and records it through Fail;
 * SignatureFailureText later turns that result into words, using the block and device values the
 * check left there. Structure is tested before the digest, and the digest before any signature.
 */
#include "package/signature_check.h"

#include <sodium.h>

#include <algorithm>

namespace qv::upgradeFile {

namespace sf = signatureFormat;

namespace {

bool Fail(SignatureCheckResult& result, SignatureFailure failure) {
  result.failure = failure;
  return false;
}

}  // namespace

bool CheckSignatureBlock(const SignatureCheckInput& input, SignatureCheckResult& result) {
  // Clears what an earlier check left in a reused `result`, so its indexes and block belong to
  // this call.
  result = SignatureCheckResult();
  result.minimumSecurityVersion = input.minimumSecurityVersion;
  if (input.fileLength == input.packageEnd) return Fail(result, SignatureFailure::kNoSignature);
  if (input.fileLength < input.packageEnd || input.tail == nullptr) {
    return Fail(result, SignatureFailure::kMalformed);
  }
  // Tested before decoding, which would reject this magic as merely malformed.
  if (input.tailLength >= sf::kMagicSize &&
      std::equal(sf::kOlderMagic, sf::kOlderMagic + sf::kMagicSize, input.tail)) {
    return Fail(result, SignatureFailure::kOlderFormat);
  }
  // The tail is at most one byte longer than the largest block, so a tail
  // of that length, or one that disagrees with the file's length, holds a
  // byte the block does not account for.
  const uint64_t following = input.fileLength - input.packageEnd;
  // With N = 1000, a 1229-byte file and a 229-byte tail agree; the earlier comparison of lengths
  // keeps the subtraction from wrapping.
  if (input.tailLength > sf::kMaxBlockSize || following != input.tailLength) {
    return Fail(result, SignatureFailure::kMalformed);
  }
  if (!DecodeSignatureBlock(input.tail, input.tailLength, result.block)) {
    return Fail(result, SignatureFailure::kMalformed);
  }
  const SignatureBlock& block = result.block;
  if (block.coveredLength != input.packageEnd) {
    return Fail(result, SignatureFailure::kLengthMismatch);
  }
  if (sodium_memcmp(block.digest.data(), input.packageDigest.data(), block.digest.size()) != 0) {
    return Fail(result, SignatureFailure::kDigestMismatch);
  }

  const SigningMessage message = block.Message();
  bool verified = false;
  for (std::size_t s = 0; s < block.count && !verified; ++s) {
    const SignatureEntry& entry = block.entries[s];
    for (std::size_t k = 0; k < input.trustedKeyCount && !verified; ++k) {
      const Ed25519PublicKey& key = input.trustedKeys[k];
      // The id only picks candidate keys; a match whose signature fails moves on to the next key,
      // then the next entry. If entry 0 names an unknown key and entry 1 verifies with key 2, the
      // result holds 1 and 2.
      if (KeyIdOf(key) != entry.keyId) continue;
      if (!VerifyEd25519(message, entry.signature, key)) continue;
      verified = true;
      result.signatureIndex = s;
      result.trustedKeyIndex = k;
    }
  }
  if (!verified) return Fail(result, SignatureFailure::kNoTrustedSignature);
  // Class and version are judged only once a trusted key has signed them, so a refusal here
  // reports values the signer stated.
  if (input.deviceClass != nullptr) {
    result.deviceClass = *input.deviceClass;
    if (block.deviceClass != *input.deviceClass) {
      return Fail(result, SignatureFailure::kDeviceClassMismatch);
    }
  }
  // An equal version passes: a minimum of 5 accepts 5 and refuses 4.
  if (block.securityVersion < input.minimumSecurityVersion) {
    return Fail(result, SignatureFailure::kSecurityVersionTooLow);
  }
  return true;
}

std::string SignatureFailureText(const SignatureCheckResult& result) {
  switch (result.failure) {
    case SignatureFailure::kNone:
      return std::string();
    case SignatureFailure::kNoSignature:
      return "No signature";
    case SignatureFailure::kOlderFormat:
      return "Signature block of an older format (QVSIGN01)";
    case SignatureFailure::kMalformed:
      return "Malformed signature block";
    case SignatureFailure::kLengthMismatch:
      return "Signed length does not match the package";
    case SignatureFailure::kDigestMismatch:
      return "Signed digest does not match the package";
    case SignatureFailure::kNoTrustedSignature:
      return "No trusted signature";
    case SignatureFailure::kDeviceClassMismatch:
      return "Package is for device class " + DeviceClassName(result.block.deviceClass) +
             "; this device is " + DeviceClassName(result.deviceClass);
    case SignatureFailure::kSecurityVersionTooLow:
      return "Package security version " + std::to_string(result.block.securityVersion) +
             " is below the minimum " + std::to_string(result.minimumSecurityVersion);
  }
  // Reached only with a value outside the enumeration, since every case returns.
  return std::string();
}

}  // namespace qv::upgradeFile
