#include "driver/package_stage.h"

#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "driver/device_layout.h"
#include "driver/extraction_fit.h"
#include "driver/installed_files.h"
#include "driver/validator_status.h"
#include "package/device_reader_guard.h"

namespace qv::upgrader {

namespace {

namespace layout = upgrader::layout;

// The stage once the package has parsed.
int Install(upgradeFile::UpgradeFile& reader, CommandRunner& commands,
            unsigned validatorTimeoutSeconds) {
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
    syslog(LOG_DEBUG, "Unable to extract files: %s\n", reason.c_str());
    return 1;
  }

  for (const layout::InstalledInnerFile& file : layout::kInstalledInnerFiles) {
    if (!reader.ExtractFile(file.position, file.extractedTo)) {
      syslog(LOG_DEBUG, "Unable to extract files: %s\n", reader.ErrorMessage().c_str());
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
    syslog(LOG_ERR, "Unable to install files: %s\n", failure.c_str());
    return 1;
  }

  bool timedOut = false;
  const int validatorResult =
      commands.Run(layout::kValidatorCommand, validatorTimeoutSeconds, timedOut);
  if (timedOut) {
    syslog(LOG_ERR, "Firmware validation failed: no exit after %u s\n", validatorTimeoutSeconds);
  } else if (ValidatorSucceeded(validatorResult, failure)) {
    commands.Run("rm /etc/upgrade_started");
    syslog(LOG_DEBUG, "Successfully upgraded firmware\n");
  } else {
    syslog(LOG_ERR, "Firmware validation failed: %s\n", failure.c_str());
  }
  return 1;
}

}  // namespace

int RunPackageStage(upgradeFile::UpgradeFile& reader, CommandRunner& commands,
                    unsigned validatorTimeoutSeconds) {
  reader.SetGuard(upgradeFile::DeviceReaderGuard());
  if (!reader.ParseFile()) {
    syslog(LOG_ERR, "Unable to parse file: %s\n", reader.ErrorMessage().c_str());
    return 0;
  }
  // From here the run ends with 1, whatever stops it.
  try {
    return Install(reader, commands, validatorTimeoutSeconds);
  } catch (const std::exception& exception) {
    LogUpgradeStopped(exception.what());
  } catch (...) {
    LogUpgradeStopped("unknown exception");
  }
  return 1;
}

void LogUpgradeStopped(const char* reason) { syslog(LOG_ERR, "Upgrade stopped: %s\n", reason); }

}  // namespace qv::upgrader
