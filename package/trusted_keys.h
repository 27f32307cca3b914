// What a signing build trusts, fixed when it is configured: the Ed25519
// public keys of QV_TRUSTED_KEYS and the lowest security version it installs
// (QV_MIN_SECURITY_VERSION), and the device class it installs
// (QV_DEVICE_CLASS). Compiled into the program as constant bytes;
// nothing at run time can add to them or turn the check off.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/signature_block.h"

namespace qv::upgradeFile {

extern const Ed25519PublicKey kTrustedKeys[];
extern const std::size_t kTrustedKeyCount;  // 1 to 4
extern const uint32_t kMinimumSecurityVersion;
extern const DeviceClass kDeviceClass;  // the name, padded with NUL bytes

}  // namespace qv::upgradeFile
