#include "driver/upgrade_driver.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "cleanup/cleanup_ormel.h"
#include "device/device_layout.h"
#include "driver/command_runner.h"
#include "driver/memory_reserve.h"
#include "driver/package_discovery.h"
#include "driver/package_stage.h"
#include "driver/ram_disk_trust.h"
#include "driver/run_log.h"
#include "driver/shell_quote.h"
#include "driver/space_stage.h"
#include "package/upgrade_file.h"

namespace qv::upgrader {

namespace {

// A signing build also refuses a RAM disk that others may write into: there
// another user could deliver a published signed package of their choice. The
// default build only warns, as a device set up as before may rely on it.
#ifndef QV_SIGNING_BUILD_ON
#define QV_SIGNING_BUILD_ON 0
#endif
constexpr bool kRefuseRamDiskWritableByOthers = QV_SIGNING_BUILD_ON != 0;

// What the hand-off runs, made before the stages: a run may reach the
// hand-off because memory ran out, so the hand-off itself allocates nothing,
// and it has address space of its own for the commands it starts.
struct HandOff {
  const char* feederPath = "";  // the file to delete; "" deletes nothing
  std::string killCommand;      // empty when no kill is to be sent
  MemoryReserve reserve;
  RunAccount* account = nullptr;  // with a record, written first
};

// The kill of the feeder, by the name it runs under; empty when the path has
// no name after its directory part.
std::string KillCommand(const std::string& feederPath) {
  // The directory part is layout::kFeederDirectory.
  if (feederPath.size() <= layout::kFeederDirectoryLength) return std::string();
  // The name reaches pkill as one argument whatever it holds.
  return layout::kKillFeederCommandPrefix +
         ShellQuote(feederPath.substr(layout::kFeederDirectoryLength));
}

// The hand-off that ends every run: flush, stop the watchdog feeder and
// delete its file, then arm the hardware watchdog so that the device resets
// shortly after the program has ended. No step looks at the outcome of
// another. Returns `exitCode`.
int SyncAndReboot(HandOff& handOff, int exitCode) {
  handOff.reserve.Release();
  if (handOff.account != nullptr && handOff.account->record != nullptr) {
    handOff.account->record->Write(handOff.account->outcome, LastRunLine(), handOff.account->facts);
  }
  sync();
  if (!handOff.killCommand.empty()) std::system(handOff.killCommand.c_str());
  unlink(handOff.feederPath);
  std::system(layout::kArmWatchdogCommand);
  return exitCode;
}

void RunStartupActions(CommandRunner& commands, const std::string& feederPath) {
  commands.Run(layout::kTouchUpgradeStartedCommand);
  commands.Run(layout::kTouchStartupWaitCommand);
  sleep(1);
  sync();
  commands.Run(layout::kStopServiceManagerCommand);
  // Starting the feeder is the job of this command: the path is run as given.
  commands.Run(feederPath + " &");
}

// Start-up actions and stages, each road ending in the hand-off.
int RunStages(const std::string& feederPath, unsigned validatorTimeoutSeconds, HandOff& handOff,
              RunAccount& account) {
  // A RAM disk that is not the program's own is refused before anything
  // runs: the start-up marker would be made in it, through whatever is there.
  RamDiskTrust ramDisk(kRefuseRamDiskWritableByOthers);
  if (!ramDisk.CheckBeforeStartUp()) {
    account.outcome = Outcome::kRamdiskRefused;
    return SyncAndReboot(handOff, 0);
  }

  // The objects of the run live until it returns, after the hand-off, and
  // go in reverse order: reader, package path, cleanup policy, commands.
  CommandRunner commands;
  RunStartupActions(commands, feederPath);

  cleanup::CleanupOrmel cleanupPolicy(kFreeSpaceRequired);
  if (!EnsureFreeSpace(cleanupPolicy)) {
    account.outcome = Outcome::kNoSpace;
    return SyncAndReboot(handOff, 0);
  }

  // It may have appeared since: checked again, and listed only through the
  // descriptor that was checked.
  utils::UniqueFd ramDiskFd;
  const RamDiskTrust::Opened opened = ramDisk.OpenForDiscovery(ramDiskFd);
  if (opened == RamDiskTrust::Opened::kRefused) {
    account.outcome = Outcome::kRamdiskRefused;
    return SyncAndReboot(handOff, 0);
  }
  std::string packagePath;
  if (opened == RamDiskTrust::Opened::kAbsent ||
      !FindUpgradePackage(std::move(ramDiskFd), packagePath)) {
    account.outcome = Outcome::kNoPackage;
    LogRunLine(LOG_ERR, "Unable to locate upgrade file\n");
    return SyncAndReboot(handOff, 0);
  }
  // Discovery's path fits (at most 31 characters).
  std::strncpy(account.facts.package, packagePath.c_str(), sizeof account.facts.package - 1);
  struct stat status;
  if (::stat(packagePath.c_str(), &status) == 0) {
    account.facts.sizeKnown = true;
    account.facts.size = static_cast<uint64_t>(status.st_size);
  }

  upgradeFile::UpgradeFile reader(packagePath);
  return SyncAndReboot(handOff,
                       RunPackageStage(reader, commands, validatorTimeoutSeconds, account));
}

}  // namespace

int RunUpgrade(int argc, char** argv) noexcept { return RunUpgrade(argc, argv, RunSettings()); }

int RunUpgrade(int argc, char** argv, const RunSettings& settings) noexcept {
  syslog(LOG_ERR, "Upg: V0.0.1: Beginning upgrade\n");
  ForgetRunLines();
  if (argc <= 1) {
    // A program started with no arguments at all may have no name either.
    const char* programName = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    syslog(LOG_ERR, "%s: No watchdog provided\n", programName);
    HandOff handOff;
    return SyncAndReboot(handOff, 0);
  }

  HandOff handOff;
  handOff.feederPath = argv[1];
  // What the device keeps lives past the stages, so that a stop still
  // writes the record; made before anything else is (the paths' memory).
  RunAccount account;
  std::optional<OutcomeRecord> record;
  std::optional<StoredSecurityVersion> floor;
  int code = 0;
  try {
    record.emplace(settings.outcomeFile, settings.signingBuild);
    if (record->Enabled()) {
      record->ReadPrevious();
      account.record = &*record;
    }
    handOff.account = &account;
    floor.emplace(settings.securityVersionFile);
    if (floor->Enabled()) {
      account.floor = &*floor;
      upgradeFile::SetDeviceSecurityFloor(&*floor);
    }
    account.validatorFacts = settings.validatorFacts;
    account.signingFacts = settings.signingBuild;
    const std::string feederPath = argv[1];
    // Should this fail, nothing has been started yet that needs a kill.
    handOff.killCommand = KillCommand(feederPath);
    code = RunStages(feederPath, settings.validatorTimeoutSeconds, handOff, account);
  } catch (const std::exception& exception) {
    // Mostly memory running out in a stage before the package parsed (the
    // cleanup's lists, a string); the package stage catches its own. The
    // stage's objects are gone by now, and with them the memory they held.
    account.outcome = Outcome::kStopped;
    LogUpgradeStopped(exception.what());
    code = SyncAndReboot(handOff, 0);
  } catch (...) {
    account.outcome = Outcome::kStopped;
    LogUpgradeStopped("unknown exception");
    code = SyncAndReboot(handOff, 0);
  }
  upgradeFile::SetDeviceSecurityFloor(nullptr);
  return code;
}

}  // namespace qv::upgrader
