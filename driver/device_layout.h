// The device's layout as the upgrade sees it, in one place: the inner files
// the package stage extracts, where they go and what the device uses them
// for, the RAM disk they are installed in, and the free space the space
// stage guarantees. The driver, the cleanup (which clears what an earlier
// run left), the packaging tool's device checks and the rehearsal all take
// these from here.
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

// The RAM disk the package arrives in and the three files are installed
// in, re-created as a fresh tmpfs of 30M: its mount command and its size in
// bytes (of 4 KiB pages) say the same.
constexpr char kRamDiskDirectory[] = "/tmp/ramdisk";
constexpr char kFreshRamDiskCommand[] = "mount -t tmpfs -o size=30M,mode=0755 /tmp/ramdisk/";
constexpr uint64_t kRamDiskBytes = 30ull << 20;
constexpr uint64_t kRamDiskPageBytes = 4096;

// Bytes that must be free on "/" (25 MiB), where positions 2-4 are
// extracted before they move.
constexpr unsigned kFreeSpaceRequired = 26214400;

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
                                         "/tmp/ramdisk/")) &&
                  kRamDiskBytes == 30ull << 20,
              "the RAM disk's commands name the RAM disk and its size");
static_assert(check::IsMove(kInstallCommands[2], kInstalledInnerFiles[0]) &&
                  check::IsMove(kInstallCommands[3], kInstalledInnerFiles[1]) &&
                  check::IsMove(kInstallCommands[4], kInstalledInnerFiles[2]),
              "each move takes an extracted file to its place");
static_assert(check::IsValidatorCommand(kValidatorCommand),
              "the validator runs on the two other installed files");

}  // namespace qv::upgrader::layout
