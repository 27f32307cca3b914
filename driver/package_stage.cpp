#include "driver/package_stage.h"

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "device/device_layout.h"
#include "driver/extraction_fit.h"
#include "driver/installed_files.h"
#include "driver/run_log.h"
#include "driver/validator_facts.h"
#include "driver/validator_status.h"
#include "package/device_reader_guard.h"

namespace qv::upgrader {

namespace {

namespace layout = upgrader::layout;

// The stage once the package has parsed.
int Install(upgradeFile::UpgradeFile& reader, CommandRunner& commands,
            unsigned validatorTimeoutSeconds, RunAccount& account) {
  account.outcome = Outcome::kExtractFailed;
  // Those of positions 2-4 the package has; a missing one fails its
  // extraction below, as before.
  std::vector<PlannedExtraction> planned;
  std::vector<InstalledFile> installed;
  for (const layout::InstalledInnerFile& file : layout::kInstalledInnerFiles) {
    if (file.position >= reader.InnerFileCount()) break;
    const uint32_t size = reader.InnerFileAt(file.position).FileSize();
    planned.push_back({size, file.extractedTo});
    installed.push_back({file.installedAt, size});
  }
  std::string reason;
  if (!ExtractionsFit(planned, reason)) {
    LogRunLine(LOG_DEBUG, "Unable to extract files: %s\n", reason.c_str());
    return 1;
  }

  for (const layout::InstalledInnerFile& file : layout::kInstalledInnerFiles) {
    if (!reader.ExtractFile(file.position, file.extractedTo)) {
      LogRunLine(LOG_DEBUG, "Unable to extract files: %s\n", reader.ErrorMessage().c_str());
      return 1;
    }
  }

  // The package goes before the RAM disk is re-created; once begun, the
  // sequence runs to its end whatever each step did.
  unlink(reader.Path().c_str());
  sync();
  // The fresh RAM disk is root's and closed to other users (mode 0755; a
  // bare tmpfs would be 1777), so nobody else can put anything in it between
  // the moves and the validator's run.
  for (const char* command : layout::kInstallCommands) commands.Run(command);
  sync();

  // The moves are outside commands whose results say little; what the
  // validator runs is checked instead, and nothing else is run.
  std::string failure;
  // lstat of the RAM disk itself: without a trailing slash, so that a link
  // in its place is seen as one.
  if (!CheckInstalledFiles(layout::kRamDiskDirectory, installed, failure)) {
    account.outcome = Outcome::kInstallFailed;
    LogRunLine(LOG_ERR, "Unable to install files: %s\n", failure.c_str());
    return 1;
  }

  // A power cut or a validator that never ends leaves "started", which the
  // next attempt counts.
  account.outcome = Outcome::kValidatorFailed;
  if (account.validatorFacts) {
    ExportValidatorFacts(account.facts, account.signingFacts, account.floor);
  }
  if (account.record != nullptr) account.record->Write(Outcome::kStarted, "", account.facts);
  bool timedOut = false;
  const int validatorResult =
      commands.Run(layout::kValidatorCommand, validatorTimeoutSeconds, timedOut);
  if (!timedOut && validatorResult != -1 && WIFEXITED(validatorResult)) {
    account.facts.validatorExited = true;
    account.facts.validatorStatus = WEXITSTATUS(validatorResult);
  }
  if (timedOut) {
    LogRunLine(LOG_ERR, "Firmware validation failed: no exit after %u s\n",
               validatorTimeoutSeconds);
  } else if (ValidatorSucceeded(validatorResult, failure)) {
    account.outcome = Outcome::kInstalled;
    // Before the marker goes: a power cut between the two leaves the
    // marker, and the package is delivered again, rather than no marker
    // and the old floor.
    if (account.floor != nullptr && account.facts.verified) {
      account.floor->StoreInstalled(account.facts.signature.securityVersion);
    }
    commands.Run(layout::kRemoveUpgradeStartedCommand);
    LogRunLine(LOG_DEBUG, "Successfully upgraded firmware\n");
  } else {
    LogRunLine(LOG_ERR, "Firmware validation failed: %s\n", failure.c_str());
  }
  return 1;
}

}  // namespace

int RunPackageStage(upgradeFile::UpgradeFile& reader, CommandRunner& commands,
                    unsigned validatorTimeoutSeconds) {
  RunAccount account;
  return RunPackageStage(reader, commands, validatorTimeoutSeconds, account);
}

int RunPackageStage(upgradeFile::UpgradeFile& reader, CommandRunner& commands,
                    unsigned validatorTimeoutSeconds, RunAccount& account) {
  reader.SetGuard(upgradeFile::DeviceReaderGuard());
  const bool parsed = reader.ParseFile();
  account.facts.headersKnown = reader.HeadersDigest(account.facts.headersMd5);
  if (!parsed) {
    account.outcome = reader.LastFailure() == upgradeFile::FailureKind::kOutOfMemory
                          ? Outcome::kStopped
                          : Outcome::kRefused;
    LogRunLine(LOG_ERR, "Unable to parse file: %s\n", reader.ErrorMessage().c_str());
    return 0;
  }
  account.facts.verified = upgradeFile::DeviceVerifiedPackage(account.facts.signature);
  // From here the run ends with 1, whatever stops it.
  try {
    return Install(reader, commands, validatorTimeoutSeconds, account);
  } catch (const std::exception& exception) {
    LogUpgradeStopped(exception.what());
  } catch (...) {
    LogUpgradeStopped("unknown exception");
  }
  account.outcome = Outcome::kStopped;
  return 1;
}

void LogUpgradeStopped(const char* reason) { LogRunLine(LOG_ERR, "Upgrade stopped: %s\n", reason); }

}  // namespace qv::upgrader
