/*
 * Turns a package's signature state into one line of text beginning "not checked", "refused",
 * "sound" or "verified". The key files are read first into a TrustedKeyFiles, which the check then
 * takes along with the package's path. Paths and keys stay in the same order there, because the
 * key that verified is known only by its index.
 */
#include "tools/rehearse/signature_precheck.h"

#include "package/signature_block.h"
#include "tools/common/key_files.h"
#include "tools/common/package_signing.h"

namespace qv::tools::rehearse {

bool ReadTrustedKeyFiles(const std::vector<std::string>& paths,
                         std::optional<uint32_t> minimumVersion, TrustedKeyFiles& trusted,
                         std::string& error) {
  TrustedKeyFiles result;
  result.paths = paths;
  // 0 is the lowest value an unsigned version can have, so without a minimum none is too old.
  result.minimumVersion = minimumVersion.value_or(0);
  for (const std::string& path : paths) {
    qv::upgradeFile::Ed25519PublicKey key{};
    if (!ReadPublicKeyFile(path, key, error)) return false;
    result.keys.push_back(key);
  }
  // Assigned only after the last file was read, so a failure leaves `trusted` as it was. The whole
  // struct is replaced: a deviceClass set before the call is lost and has to be set after it.
  trusted = std::move(result);
  return true;
}

std::string CheckPackageSignature(const std::string& path, const TrustedKeyFiles& trusted) {
  using qv::upgradeFile::DeviceClassName;
  PackageSignatureState state;
  std::string error;
  if (!ReadPackageSignatureState(path, true, state, error)) {
    // The package itself does not verify: the device says why.
    return "not checked: the package does not verify";
  }
  if (trusted.keys.empty()) {
    // The class alone, compared as the device would once a key verified.
    qv::upgradeFile::SignatureBlock block;
    if (!state.SoundBlock(block, error)) return "refused: " + error;
    if (trusted.deviceClass && block.deviceClass != *trusted.deviceClass) {
      return "refused: Package is for device class " + DeviceClassName(block.deviceClass) +
             "; this device is " + DeviceClassName(*trusted.deviceClass);
    }
    return "sound: security version " + std::to_string(block.securityVersion) + ", device class " +
           DeviceClassName(block.deviceClass) + ", " + KeyIdList(block) +
           " (not checked against a key)";
  }
  qv::upgradeFile::SignatureCheckResult result;
  if (!state.Check(trusted.keys, trusted.minimumVersion, result,
                   trusted.deviceClass ? &*trusted.deviceClass : nullptr)) {
    return "refused: " + qv::upgradeFile::SignatureFailureText(result);
  }
  // trustedKeyIndex counts in `keys`, yet it picks from `paths`: this works because one key was
  // pushed for each path, in order.
  return "verified: key id " +
         qv::upgradeFile::KeyIdHex(result.block.entries[result.signatureIndex].keyId) + " (" +
         trusted.paths[result.trustedKeyIndex] + "), security version " +
         std::to_string(result.block.securityVersion) + ", device class " +
         DeviceClassName(result.block.deviceClass);
}

}  // namespace qv::tools::rehearse
