#include "driver/package_stage.h"

#include <syslog.h>
#include <unistd.h>

#include "driver/validator_status.h"

namespace qv::upgrader {

namespace {

struct Extraction {
  unsigned position;
  const char* destination;
};

// Positions 0 and 1 and any after 4 are verified with the package but never
// extracted.
constexpr Extraction kExtractions[] = {
    {2, "/tmp/fs-validator"},
    {3, "/tmp/kernel_image"},
    {4, "/tmp/filesystem.db"},
};

constexpr const char* kInstallCommands[] = {
    "umount /tmp/ramdisk/",
    "mount -t tmpfs -o size=30M /tmp/ramdisk/",
    "mv /tmp/fs-validator /tmp/ramdisk/fs-validator",
    "mv /tmp/kernel_image /tmp/ramdisk/kernel_image",
    "mv /tmp/filesystem.db /tmp/ramdisk/filesystem.db",
};

constexpr char kValidatorCommand[] =
    "/tmp/ramdisk/fs-validator /tmp/ramdisk/kernel_image /tmp/ramdisk/filesystem.db";

}  // namespace

int RunPackageStage(upgradeFile::UpgradeFile& reader, const std::string& packagePath,
                    CommandRunner& commands, bool& packageVerified) {
  if (!reader.ParseFile()) {
    syslog(LOG_ERR, "Unable to parse file: %s\n", reader.ErrorMessage().c_str());
    return 0;
  }
  packageVerified = true;

  for (const Extraction& extraction : kExtractions) {
    if (!reader.ExtractFile(extraction.position, extraction.destination)) {
      syslog(LOG_DEBUG, "Unable to extract files: %s\n", reader.ErrorMessage().c_str());
      return 1;
    }
  }

  // The package goes before the RAM disk is re-created; once begun, the
  // sequence runs to its end whatever each step did.
  unlink(packagePath.c_str());
  sync();
  for (const char* command : kInstallCommands) commands.Run(command);
  sync();

  const int validatorResult = commands.Run(kValidatorCommand);
  std::string failure;
  if (ValidatorSucceeded(validatorResult, failure)) {
    commands.Run("rm /etc/upgrade_started");
    syslog(LOG_DEBUG, "Successfully upgraded firmware\n");
  } else {
    syslog(LOG_ERR, "Firmware validation failed: %s\n", failure.c_str());
  }
  return 1;
}

}  // namespace qv::upgrader
