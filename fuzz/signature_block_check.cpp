// The signature block check on arbitrary bytes after a package's end,
// judged against the layout worked out here again and OpenSSL's Ed25519:
// the same verdict, in the same order, and the same signature found.
#include <openssl/evp.h>
#include <sodium/crypto_hash_sha256.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/signature_fixture.h"
#include "package/signature_check.h"

namespace qv::fuzz {

namespace {

using upgradeFile::SignatureFailure;

// A public key and its identifier, the first 8 bytes of the SHA-256 of the key, by which a block's
// entry says who signed it.
struct ReferenceKey {
  unsigned char publicKey[32];
  unsigned char keyId[8];
};

// Derives the public key from the fixture's seed with OpenSSL rather than the package library, so
// an error in the library's own key derivation can't cancel itself out in the comparison.
ReferenceKey MakeReferenceKey(unsigned which) {
  const upgradeFile::Ed25519Seed seed = SignatureKeySeed(which);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
      EVP_PKEY_free);
  ReferenceKey reference{};
  std::size_t length = sizeof reference.publicKey;
  QV_FUZZ_CHECK(EVP_PKEY_get_raw_public_key(key.get(), reference.publicKey, &length) == 1);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reference.publicKey, sizeof reference.publicKey);
  std::memcpy(reference.keyId, digest, sizeof reference.keyId);
  return reference;
}

// The signed message is the block's first 84 bytes: magic 8, package length 8, digest 32, version
// 4 and class 32. Ed25519 does its own hashing, so no digest type is given and the message is
// verified in a single call.
bool ReferenceVerify(const ReferenceKey& key, const unsigned char* message,
                     const unsigned char* signature) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> publicKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.publicKey, 32), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature, 64, message, 84) == 1;
}

// A class field: 1 to 32 bytes of [A-Za-z0-9._-], then NUL bytes only.
bool ReferenceValidClass(const unsigned char* field) {
  std::size_t length = 0;
  while (length < 32 && field[length] != 0) {
    const unsigned char c = field[length];
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
    ++length;
  }
  // Bytes after the first NUL must be NUL too, so "ab", NUL, "c" is refused. A name that fills all
  // 32 bytes has no terminator and skips this loop.
  for (std::size_t i = length; i < 32; ++i) {
    if (field[i] != 0) return false;
  }
  return length > 0;
}

// Reads at most 8 bytes without loss; the layout's fields take 8 for the package length and 4 for
// the version.
uint64_t BigEndian(const unsigned char* bytes, std::size_t size) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

void CheckSignatureBlock(const uint8_t* data, std::size_t size) {
  static const ReferenceKey trusted = MakeReferenceKey(0);
  static const upgradeFile::Sha256Digest digest = SignaturePackageDigest();
  static const upgradeFile::DeviceClass deviceClass = SignatureDeviceClass();
  // The device reads at most the largest block (85 + 4 x 72) and one byte more.
  const std::vector<unsigned char> tail(data, data + std::min<std::size_t>(size, 374));

  upgradeFile::Ed25519PublicKey trustedKey{};
  std::memcpy(trustedKey.data(), trusted.publicKey, trustedKey.size());
  upgradeFile::SignatureCheckInput input;
  input.packageEnd = kSignaturePackageEnd;
  // The file length counts the whole input although the tail stops at 374 bytes, as it would on a
  // device with a longer file. For 500 bytes the check gets 374 of them and a length of 4596.
  input.fileLength = kSignaturePackageEnd + size;
  input.packageDigest = digest;
  input.tail = tail.data();
  input.tailLength = tail.size();
  input.trustedKeys = &trustedKey;
  input.trustedKeyCount = 1;
  input.minimumSecurityVersion = kSignatureMinimumVersion;
  input.deviceClass = &deviceClass;
  upgradeFile::SignatureCheckResult result;
  const bool accepted = upgradeFile::CheckSignatureBlock(input, result);
  QV_FUZZ_CHECK(accepted == (result.failure == SignatureFailure::kNone));

  // The branches below run in the order of the verdicts, and the first that applies wins. A block
  // with both a wrong length and a wrong digest must be reported as a length mismatch, so
  // reordering them changes what is expected.
  SignatureFailure expected = SignatureFailure::kNone;
  std::size_t expectedIndex = 0;
  // The count byte sits right after the 84 message bytes; shorter input gets 0 so that nothing
  // past its end is read.
  const std::size_t count = size >= 85 ? data[84] : 0;
  if (size == 0) {
    expected = SignatureFailure::kNoSignature;
  } else if (size >= 8 && std::memcmp(data, "QVSIGN01", 8) == 0) {
    // Eight bytes of the older magic are enough for this verdict, even when the rest is cut short
    // or malformed.
    expected = SignatureFailure::kOlderFormat;
  } else if (size < 85 || std::memcmp(data, "QVSIGN02", 8) != 0 || count < 1 || count > 4 ||
             size != 85 + 72 * count || !ReferenceValidClass(data + 52)) {
    // The size test comes first in the condition because the later ones read up to byte 84. The
    // size must match exactly: two entries need 85 + 144 = 229 bytes, and 228 or 230 are
    // malformed.
    expected = SignatureFailure::kMalformed;
  } else if (BigEndian(data + 8, 8) != kSignaturePackageEnd) {
    expected = SignatureFailure::kLengthMismatch;
  } else if (std::memcmp(data + 16, digest.data(), 32) != 0) {
    expected = SignatureFailure::kDigestMismatch;
  } else {
    expected = SignatureFailure::kNoTrustedSignature;
    for (std::size_t i = 0; i < count; ++i) {
      // An entry is an 8-byte key identifier and a 64-byte signature, so entry 1 starts at byte
      // 157 and its signature at 165.
      const uint8_t* entry = data + 85 + 72 * i;
      if (std::memcmp(entry, trusted.keyId, 8) != 0) continue;
      // A bad signature under the trusted identifier doesn't end the search; a later entry may
      // still verify.
      if (!ReferenceVerify(trusted, data, entry + 8)) continue;
      expectedIndex = i;
      // Class and version count only once a signature has verified, and the class goes first: a
      // block with a foreign class and version 1 is a class mismatch. All 32 bytes are compared,
      // so "fuzz-boar" doesn't match "fuzz-board".
      if (std::memcmp(data + 52, deviceClass.data(), 32) != 0) {
        expected = SignatureFailure::kDeviceClassMismatch;
      } else if (BigEndian(data + 48, 4) < kSignatureMinimumVersion) {
        expected = SignatureFailure::kSecurityVersionTooLow;
      } else {
        expected = SignatureFailure::kNone;
      }
      // The first entry that verifies settles the verdict, even a refusal, since the other entries
      // share the same class and version.
      break;
    }
  }
  QV_FUZZ_CHECK(result.failure == expected);
  // These three verdicts are the ones reached after a signature verified, so only here are the
  // index and the decoded fields compared.
  if (expected == SignatureFailure::kNone || expected == SignatureFailure::kSecurityVersionTooLow ||
      expected == SignatureFailure::kDeviceClassMismatch) {
    QV_FUZZ_CHECK(result.signatureIndex == expectedIndex);
    QV_FUZZ_CHECK(result.block.count == count);
    QV_FUZZ_CHECK(result.block.securityVersion == BigEndian(data + 48, 4));
    QV_FUZZ_CHECK(std::memcmp(result.block.deviceClass.data(), data + 52, 32) == 0);
  }
  QV_FUZZ_CHECK(upgradeFile::SignatureFailureText(result).empty() == accepted);
}

}  // namespace qv::fuzz
