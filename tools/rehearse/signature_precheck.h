// The package's signature checked before the run as "upgrade-package
// verify --public-key ... --device-class ..." checks it, so that the
// rehearsal can show the producer's verdict beside the device's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/signature_block.h"
#include "package/signature_keys.h"

namespace qv::tools::rehearse {

struct TrustedKeyFiles {
  std::vector<std::string> paths;
  std::vector<qv::upgradeFile::Ed25519PublicKey> keys;
  uint32_t minimumVersion = 0;
  // The class the package must be for; unset: not compared.
  std::optional<qv::upgradeFile::DeviceClass> deviceClass;
};

// Reads the key files. False with `error` set (naming the file) when one
// cannot be read or is not an Ed25519 public key.
bool ReadTrustedKeyFiles(const std::vector<std::string>& paths,
                         std::optional<uint32_t> minimumVersion, TrustedKeyFiles& trusted,
                         std::string& error);

// The verdict on the package file at `path`, one line: "verified: key id
// ..., security version V, device class C" or "refused: <the device's
// reason>". Without keys, as verify without keys: the block must be sound
// and for the class ("sound: ... (not checked against a key)").
std::string CheckPackageSignature(const std::string& path, const TrustedKeyFiles& trusted);

}  // namespace qv::tools::rehearse
