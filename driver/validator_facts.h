// The verified facts about the package, for the validator, which is the
// installer: set in the program's environment right before the validator
// runs, so that the validator (and the commands that follow it) see them.
// The validator's command line stays as it is.
#pragma once

#include "driver/outcome_record.h"
#include "driver/stored_security_version.h"

namespace qv::upgrader {

// Sets UPGRADE_PACKAGE_SIZE and UPGRADE_HEADERS_MD5 (as size and
// headers_md5 in the outcome record), and with `signingFacts` also
// UPGRADE_PACKAGE_SHA256, UPGRADE_KEY_ID, UPGRADE_SECURITY_VERSION,
// UPGRADE_DEVICE_CLASS and UPGRADE_STORED_SECURITY_VERSION (the stored
// value before this run; empty when none, unusable or `floor` is null).
// Each is set, empty when unknown, so that nothing inherited stands in for
// it. False when the environment could not take them all (memory).
bool ExportValidatorFacts(const PackageFacts& facts, bool signingFacts,
                          const StoredSecurityVersion* floor);

}  // namespace qv::upgrader
