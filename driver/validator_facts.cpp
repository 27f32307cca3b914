/*
 * Turns package facts into text and puts them in the process environment, where a child process
 * started later inherits them. Text buffers start empty and are filled only for known facts, so an
 * unknown fact overwrites an inherited value with an empty one.
 */
#include "driver/validator_facts.h"

#include <stdlib.h>

#include <cinttypes>
#include <cstdio>

namespace qv::upgrader {

bool ExportValidatorFacts(const PackageFacts& facts, bool signingFacts,
                          const StoredSecurityVersion* floor) {
  char size[24] = "";
  if (facts.sizeKnown) std::snprintf(size, sizeof size, "%" PRIu64, facts.size);
  // Two hex digits for each of MD5's 16 bytes, plus the terminator.
  char headers[33] = "";
  if (facts.headersKnown) HexText(facts.headersMd5, sizeof facts.headersMd5, headers);
  bool set = ::setenv("UPGRADE_PACKAGE_SIZE", size, 1) == 0;
  // The setenv call stands left of `&& set` so that it still runs after an earlier one failed; the
  // other order would leave later variables with inherited values.
  set = ::setenv("UPGRADE_HEADERS_MD5", headers, 1) == 0 && set;
  if (!signingFacts) return set;

  char sha256[65] = "";
  char keyId[17] = "";
  // Room for 4294967295, ten digits, and the terminator.
  char version[12] = "";
  const char* deviceClass = "";
  if (facts.verified) {
    HexText(facts.signature.sha256, sizeof facts.signature.sha256, sha256);
    HexText(facts.signature.keyId, sizeof facts.signature.keyId, keyId);
    std::snprintf(version, sizeof version, "%u",
                  static_cast<unsigned>(facts.signature.securityVersion));
    deviceClass = facts.signature.deviceClass;
  }
  char stored[12] = "";
  uint32_t storedValue = 0;
  if (floor != nullptr && floor->Stored(storedValue)) {
    std::snprintf(stored, sizeof stored, "%u", static_cast<unsigned>(storedValue));
  }
  set = ::setenv("UPGRADE_PACKAGE_SHA256", sha256, 1) == 0 && set;
  set = ::setenv("UPGRADE_KEY_ID", keyId, 1) == 0 && set;
  set = ::setenv("UPGRADE_SECURITY_VERSION", version, 1) == 0 && set;
  set = ::setenv("UPGRADE_DEVICE_CLASS", deviceClass, 1) == 0 && set;
  set = ::setenv("UPGRADE_STORED_SECURITY_VERSION", stored, 1) == 0 && set;
  return set;
}

}  // namespace qv::upgrader
