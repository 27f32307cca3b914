#include "driver/upgrade_driver.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "cleanup/cleanup_ormel.h"
#include "driver/command_runner.h"
#include "driver/package_discovery.h"
#include "driver/package_stage.h"
#include "driver/shell_quote.h"
#include "driver/space_stage.h"
#include "package/upgrade_file.h"

namespace qv::upgrader {

namespace {

// The feeder runs under its file name; a path of a five-character directory
// part ("/tmp/") and that name is how it is given.
constexpr std::string::size_type kFeederDirectoryLength = 5;

// The hand-off that ends every run: flush, stop the watchdog feeder and
// delete its file, then arm the hardware watchdog so that the device resets
// shortly after the program has ended. No step looks at the outcome of
// another. Returns `exitCode`.
int SyncAndReboot(const std::string& feederPath, int exitCode) {
  sync();
  if (feederPath.size() > kFeederDirectoryLength) {
    // The name reaches pkill as one argument whatever it holds.
    std::ostringstream killCommand;
    killCommand << "pkill -9 " << ShellQuote(feederPath.substr(kFeederDirectoryLength));
    std::system(killCommand.str().c_str());
  }
  unlink(feederPath.c_str());
  std::system("watchdog /dev/watchdog -T 5");
  return exitCode;
}

void RunStartupActions(CommandRunner& commands, const std::string& feederPath) {
  commands.Run("touch /etc/upgrade_started");
  commands.Run("touch /tmp/ramdisk/qel-wait-during-startup");
  sleep(1);
  sync();
  commands.Run("pkill -SIGINT service-manager");
  // Starting the feeder is the job of this command: the path is run as given.
  commands.Run(feederPath + " &");
}

}  // namespace

int RunUpgrade(int argc, char** argv) {
  syslog(LOG_ERR, "Upg: V0.0.1: Beginning upgrade\n");
  if (argc <= 1) {
    // A program started with no arguments at all may have no name either.
    const char* programName = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    syslog(LOG_ERR, "%s: No watchdog provided\n", programName);
    return SyncAndReboot(std::string(), 0);
  }
  const std::string feederPath = argv[1];

  // The objects of the run live until it returns, after the hand-off, and
  // go in reverse order: reader, package path, cleanup policy, commands.
  CommandRunner commands;
  RunStartupActions(commands, feederPath);

  cleanup::CleanupOrmel cleanupPolicy(kFreeSpaceRequired);
  if (!EnsureFreeSpace(cleanupPolicy)) return SyncAndReboot(feederPath, 0);

  std::string packagePath;
  if (!FindUpgradePackage(packagePath)) {
    syslog(LOG_ERR, "Unable to locate upgrade file\n");
    return SyncAndReboot(feederPath, 0);
  }

  upgradeFile::UpgradeFile reader(packagePath);
  const int code = RunPackageStage(reader, packagePath, commands);
  return SyncAndReboot(feederPath, code);
}

}  // namespace qv::upgrader
