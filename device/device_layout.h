// The device's layout as the upgrade sees it, in one place: the inner files
// the package stage extracts, where they go and what the device uses them
// for, the RAM disk they are installed in, the markers, where the package is
// looked for, the commands of the start-up, the install and the hand-off,
// and the free space the space stage guarantees. The driver, the cleanup
// (which clears what an earlier run left), the packaging tool's device
// checks and the rehearsal all take these from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::upgrader::layout {

// An inner file the device installs: its position in the package (from 0),
// where it is extracted to, where it is moved to in the fresh RAM disk, and
// what it is.
struct InstalledInnerFile {
  unsigned position;
  const char* extractedTo;
  const char* installedAt;
  const char* use;
};

// Positions 0 and 1 and any after 4 are verified with the package but never
// extracted.
constexpr InstalledInnerFile kInstalledInnerFiles[] = {
    {2, "/tmp/fs-validator", "/tmp/ramdisk/fs-validator", "validator"},
    {3, "/tmp/kernel_image", "/tmp/ramdisk/kernel_image", "kernel image"},
    {4, "/tmp/filesystem.db", "/tmp/ramdisk/filesystem.db", "file-system database"},
};
constexpr std::size_t kInstalledInnerFileCount =
    sizeof kInstalledInnerFiles / sizeof kInstalledInnerFiles[0];

// The inner files a package needs for the device to install it.
constexpr std::size_t kInnerFilesNeeded = 5;
// The validator, run on the other two.
constexpr unsigned kValidatorPosition = 2;

// A text made at compile time, of N characters with its terminator.
template <std::size_t N>
struct FixedText {
  char chars[N];
};

// `text` followed by a slash.
template <std::size_t N>
constexpr FixedText<N + 1> WithSlash(const char (&text)[N]) {
  FixedText<N + 1> result{};
  for (std::size_t i = 0; i + 1 < N; ++i) result.chars[i] = text[i];
  result.chars[N - 1] = '/';
  result.chars[N] = '\0';
  return result;
}

// The RAM disk the package arrives in and the three files are installed
// in, re-created as a fresh tmpfs of 30M: its mount command and its size in
// bytes (of 4 KiB pages) say the same. Spelled once; the commands and the
// package's path use it with its slash.
constexpr char kRamDiskDirectory[] = "/tmp/ramdisk";
constexpr FixedText<sizeof kRamDiskDirectory + 1> kRamDiskDirectorySlashText =
    WithSlash(kRamDiskDirectory);
constexpr const char* kRamDiskDirectoryWithSlash = kRamDiskDirectorySlashText.chars;
constexpr char kFreshRamDiskCommand[] = "mount -t tmpfs -o size=30M,mode=0755 /tmp/ramdisk/";
constexpr uint64_t kRamDiskBytes = 30ull << 20;
constexpr uint64_t kRamDiskPageBytes = 4096;

// Bytes that must be free on "/" (25 MiB), where positions 2-4 are
// extracted before they move.
constexpr unsigned kFreeSpaceRequired = 26214400;

// The markers: "an upgrade has started" (removed once the validator
// accepts), and the one that keeps the device's start-up waiting, in the RAM
// disk.
constexpr char kUpgradeStartedMarker[] = "/etc/upgrade_started";
constexpr char kStartupWaitMarker[] = "/tmp/ramdisk/qel-wait-during-startup";

// The package: the first RAM disk entry whose name begins with this, its
// path held in a buffer of this many bytes (a longer path is cut).
constexpr char kPackagePrefix[] = "ud";
constexpr std::size_t kPackagePrefixLength = sizeof kPackagePrefix - 1;
constexpr std::size_t kPackagePathBufferSize = 32;

// The watchdog feeder runs under its file name; a path of this directory
// part and that name is how it is given.
constexpr char kFeederDirectory[] = "/tmp/";
constexpr std::size_t kFeederDirectoryLength = sizeof kFeederDirectory - 1;

// The start-up's commands before the feeder is started: the markers made,
// and the service manager told to stop.
constexpr char kTouchUpgradeStartedCommand[] = "touch /etc/upgrade_started";
constexpr char kTouchStartupWaitCommand[] = "touch /tmp/ramdisk/qel-wait-during-startup";
constexpr char kStopServiceManagerCommand[] = "pkill -SIGINT service-manager";
// After the validator accepts.
constexpr char kRemoveUpgradeStartedCommand[] = "rm /etc/upgrade_started";

// The hand-off's commands: the feeder killed by its name (which follows,
// quoted), and the hardware watchdog armed.
constexpr char kKillFeederCommandPrefix[] = "pkill -9 ";
constexpr char kArmWatchdogCommand[] = "watchdog /dev/watchdog -T 5";

// The package stage's command lines after the extractions: the RAM disk
// re-created, the three files moved into it, and the validator run on the
// other two. Spelled out, so that the program holds them as they are run;
// the checks below keep them to the places above.
constexpr const char* kInstallCommands[] = {
    "umount /tmp/ramdisk/",
    kFreshRamDiskCommand,
    "mv /tmp/fs-validator /tmp/ramdisk/fs-validator",
    "mv /tmp/kernel_image /tmp/ramdisk/kernel_image",
    "mv /tmp/filesystem.db /tmp/ramdisk/filesystem.db",
};
constexpr char kValidatorCommand[] =
    "/tmp/ramdisk/fs-validator /tmp/ramdisk/kernel_image /tmp/ramdisk/filesystem.db";

namespace check {

// What follows `prefix` in `text`, or nullptr when `text` does not begin
// with it.
constexpr const char* After(const char* text, const char* prefix) {
  for (; text != nullptr && *prefix != '\0'; ++text, ++prefix) {
    if (*text != *prefix) return nullptr;
  }
  return text;
}

constexpr bool Is(const char* rest) { return rest != nullptr && *rest == '\0'; }

constexpr bool Begins(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

constexpr bool IsMove(const char* command, const InstalledInnerFile& file) {
  return Is(After(After(After(After(command, "mv "), file.extractedTo), " "), file.installedAt));
}

constexpr bool IsValidatorCommand(const char* command) {
  const char* rest = After(command, kInstalledInnerFiles[0].installedAt);
  for (std::size_t i = 1; i < kInstalledInnerFileCount; ++i) {
    rest = After(After(rest, " "), kInstalledInnerFiles[i].installedAt);
  }
  return kInstalledInnerFiles[0].position == kValidatorPosition && Is(rest);
}

}  // namespace check

static_assert(check::Is(check::After(check::After(check::After(kInstallCommands[0], "umount "),
                                                  kRamDiskDirectory),
                                     "/")) &&
                  check::Is(check::After(check::After(check::After(kFreshRamDiskCommand,
                                                                   "mount -t tmpfs -o size="),
                                                      "30M,mode=0755 "),
                                         kRamDiskDirectoryWithSlash)) &&
                  kRamDiskBytes == 30ull << 20,
              "the RAM disk's commands name the RAM disk and its size");
static_assert(check::Is(check::After(kRamDiskDirectoryWithSlash, "/tmp/ramdisk/")),
              "the RAM disk with its slash");
static_assert(check::Is(check::After(check::After(kTouchUpgradeStartedCommand, "touch "),
                                     kUpgradeStartedMarker)) &&
                  check::Is(check::After(check::After(kRemoveUpgradeStartedCommand, "rm "),
                                         kUpgradeStartedMarker)) &&
                  check::Is(check::After(check::After(kTouchStartupWaitCommand, "touch "),
                                         kStartupWaitMarker)) &&
                  check::Begins(kStartupWaitMarker, kRamDiskDirectoryWithSlash),
              "the markers' commands name the markers, the start-up's is in the RAM disk");
static_assert(check::Begins(kInstalledInnerFiles[0].installedAt, kRamDiskDirectoryWithSlash) &&
                  check::Begins(kInstalledInnerFiles[1].installedAt, kRamDiskDirectoryWithSlash) &&
                  check::Begins(kInstalledInnerFiles[2].installedAt, kRamDiskDirectoryWithSlash),
              "the three files are installed in the RAM disk");
static_assert(check::IsMove(kInstallCommands[2], kInstalledInnerFiles[0]) &&
                  check::IsMove(kInstallCommands[3], kInstalledInnerFiles[1]) &&
                  check::IsMove(kInstallCommands[4], kInstalledInnerFiles[2]),
              "each move takes an extracted file to its place");
static_assert(check::IsValidatorCommand(kValidatorCommand),
              "the validator runs on the two other installed files");

}  // namespace qv::upgrader::layout
