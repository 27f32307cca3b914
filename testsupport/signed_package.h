// Signature blocks for tests, made independently of the project's own
// signing code: SHA-256 and Ed25519 come from OpenSSL, the keys are the PEM
// files in testsupport/signing-keys, and the block layout is spelled out
// here again, so that a fault in the production code cannot hide itself in
// the fixtures. Host builds only.
//
// Keys: "trusted-a" and "trusted-b", the keys the signing presets trust, and
// "untrusted", which no build trusts. They are test keys, published with
// the sources: never trust them in a device build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::testsupport {

// The minimum security version and the device class the signing presets
// are built with.
constexpr uint32_t kSigningPresetMinimumVersion = 3;
constexpr const char* kSigningPresetDeviceClass = "qv-test-board";

struct BlockRecipe {
  std::vector<std::string> keys;  // the signers, in block order, by name
  uint32_t securityVersion = kSigningPresetMinimumVersion;
  // The class field's bytes, padded with NUL bytes to 32 (any bytes, so
  // that a damaged field can be made).
  std::string deviceClass = kSigningPresetDeviceClass;
  bool olderFormat = false;         // the first version's block: "QVSIGN01", no class
  int64_t coveredLengthChange = 0;  // added to N in the block (and so signed)
  bool otherDigest = false;         // the digest of other bytes (and so signed)
  bool damagedMagic = false;        // the magic's first byte changed after signing
};

// `package` followed by a signature block made as `recipe` says, covering
// all of `package`. Empty, with a test failure recorded, when a key cannot
// be used.
std::string WithSignatureBlock(const std::string& package, const BlockRecipe& recipe);

// The key id of a test key as 16 lower-case hex digits; empty, with a test
// failure recorded, when the key cannot be read.
std::string TestKeyIdHex(const std::string& keyName);

// The SHA-256 of `bytes` as 64 lower-case hex digits (libsodium's).
std::string ReferenceSha256Hex(const std::string& bytes);

// The path of a test key file: `keyName` plus ".pem" (private) or ".pub".
std::string TestKeyPath(const std::string& keyName, bool privateKey);

}  // namespace qv::testsupport
