#include "driver/package_stage.h"

#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "driver/extraction_fit.h"
#include "driver/installed_files.h"
#include "driver/validator_status.h"
#include "package/device_reader_guard.h"

namespace qv::upgrader {

namespace {

struct Extraction {
  unsigned position;
  const char* destination;
  const char* installed;
};

// Positions 0 and 1 and any after 4 are verified with the package but never
// extracted.
constexpr Extraction kExtractions[] = {
    {2, "/tmp/fs-validator", "/tmp/ramdisk/fs-validator"},
    {3, "/tmp/kernel_image", "/tmp/ramdisk/kernel_image"},
    {4, "/tmp/filesystem.db", "/tmp/ramdisk/filesystem.db"},
};

// The fresh RAM disk is root's and closed to other users (mode 0755; a bare
// tmpfs would be 1777), so nobody else can put anything in it between the
// moves and the validator's run.
constexpr const char* kInstallCommands[] = {
    "umount /tmp/ramdisk/",
    "mount -t tmpfs -o size=30M,mode=0755 /tmp/ramdisk/",
    "mv /tmp/fs-validator /tmp/ramdisk/fs-validator",
    "mv /tmp/kernel_image /tmp/ramdisk/kernel_image",
    "mv /tmp/filesystem.db /tmp/ramdisk/filesystem.db",
};

// lstat of the RAM disk itself: without a trailing slash, so that a link in
// its place is seen as one.
constexpr char kRamDiskDirectory[] = "/tmp/ramdisk";

constexpr char kValidatorCommand[] =
    "/tmp/ramdisk/fs-validator /tmp/ramdisk/kernel_image /tmp/ramdisk/filesystem.db";

// The stage once the package has parsed.
int Install(upgradeFile::UpgradeFile& reader, CommandRunner& commands,
            unsigned validatorTimeoutSeconds) {
  // Those of positions 2-4 the package has; a missing one fails its
  // extraction below, as before.
  std::vector<PlannedExtraction> planned;
  std::vector<InstalledFile> installed;
  for (const Extraction& extraction : kExtractions) {
    if (extraction.position >= reader.InnerFileCount()) break;
    const uint32_t size = reader.InnerFileAt(extraction.position).FileSize();
    planned.push_back({size, extraction.destination});
    installed.push_back({extraction.installed, size});
  }
  std::string reason;
  if (!ExtractionsFit(planned, reason)) {
    syslog(LOG_DEBUG, "Unable to extract files: %s\n", reason.c_str());
    return 1;
  }

  for (const Extraction& extraction : kExtractions) {
    if (!reader.ExtractFile(extraction.position, extraction.destination)) {
      syslog(LOG_DEBUG, "Unable to extract files: %s\n", reader.ErrorMessage().c_str());
      return 1;
    }
  }

  // The package goes before the RAM disk is re-created; once begun, the
  // sequence runs to its end whatever each step did.
  unlink(reader.Path().c_str());
  sync();
  for (const char* command : kInstallCommands) commands.Run(command);
  sync();

  // The moves are outside commands whose results say little; what the
  // validator runs is checked instead, and nothing else is run.
  std::string failure;
  if (!CheckInstalledFiles(kRamDiskDirectory, installed, failure)) {
    syslog(LOG_ERR, "Unable to install files: %s\n", failure.c_str());
    return 1;
  }

  bool timedOut = false;
  const int validatorResult = commands.Run(kValidatorCommand, validatorTimeoutSeconds, timedOut);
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
  reader.SetGuard(&upgradeFile::DeviceReaderGuard());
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
