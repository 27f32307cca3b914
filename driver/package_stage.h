// The package stage: verifies the located package, unpacks the validator,
// the kernel image and the file-system database, re-creates the RAM disk as
// a fresh tmpfs, moves the three files into it and runs the validator.
#pragma once

#include <string>

#include "driver/command_runner.h"
#include "driver/outcome_record.h"
#include "driver/stored_security_version.h"
#include "package/upgrade_file.h"

namespace qv::upgrader {

// Runs the stage with `reader`, made on the package path by the caller (it
// must outlive the hand-off that follows); the reader reads with the device
// program's guard (package/device_reader_guard.h). Returns the code for the
// hand-off:
// 0 when the package does not parse (logged as "Unable to parse file: ..."),
// 1 once it parsed, whether positions 2-4 do not fit the RAM disk or "/tmp/"
// (driver/extraction_fit.h; nothing is written then) or an extraction failed
// ("Unable to extract files: ..."), the moved files are not what the
// validator may run (driver/installed_files.h; "Unable to install files:
// ...", the validator is not run), or the validator ran. The upgrade-started
// marker is removed, and "Successfully upgraded firmware" logged, only when
// the validator exited with status 0; any other outcome is logged as
// "Firmware validation failed: ..." and leaves the marker in place. A
// `validatorTimeoutSeconds` other than 0 limits the validator's run
// (driver/timed_command.h): "Firmware validation failed: no exit after N s".
// An exception after the package parsed (memory running out) stops the
// stage there: it is logged by LogUpgradeStopped and the code is 1.
int RunPackageStage(upgradeFile::UpgradeFile& reader, CommandRunner& commands,
                    unsigned validatorTimeoutSeconds = 0);

// What a run keeps beyond its log: where it ended (the outcome record's
// word) and what it learnt of the package, its record, the stored floor of
// a signing build, and whether the validator is given the facts.
struct RunAccount {
  Outcome outcome = Outcome::kStopped;
  PackageFacts facts;
  OutcomeRecord* record = nullptr;         // null: none kept
  StoredSecurityVersion* floor = nullptr;  // null: none
  bool validatorFacts = false;             // UPGRADE_PACKAGE_SIZE, UPGRADE_HEADERS_MD5
  bool signingFacts = false;               // and the signature's (a signing build)
};

// As above, with the run's account: the stage sets its outcome and the
// headers, signature and validator facts; writes the "started" record
// right before the validator, with the facts in the environment when
// asked; and, once the validator has exited 0 and before the marker goes,
// stores a higher security version in the stored floor.
int RunPackageStage(upgradeFile::UpgradeFile& reader, CommandRunner& commands,
                    unsigned validatorTimeoutSeconds, RunAccount& account);

// Logs "Upgrade stopped: <reason>" at LOG_ERR: the run was stopped by an
// exception and goes on to the hand-off.
void LogUpgradeStopped(const char* reason);

}  // namespace qv::upgrader
