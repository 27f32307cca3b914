// What the signature block check and its seeds agree on: the package end and
// digest the block must match, the seeds of the two keys that sign, and the
// device class.
#pragma once

#include <cstdint>

#include "package/signature_keys.h"

namespace qv::fuzz {

constexpr uint64_t kSignaturePackageEnd = 4096;
constexpr uint32_t kSignatureMinimumVersion = 2;

// Bytes 0, 1, ..., 31: the digest the caller "computed" of the package.
upgradeFile::Sha256Digest SignaturePackageDigest();
// Key 0 is trusted, key 1 is not.
upgradeFile::Ed25519Seed SignatureKeySeed(unsigned key);
// The device's class, "fuzz-board", padded with NUL bytes.
upgradeFile::DeviceClass SignatureDeviceClass();

}  // namespace qv::fuzz
