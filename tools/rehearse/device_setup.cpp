/*
 * Turns the rehearsal's options into a device layout and, alongside it, the report lines that
 * describe it. Files are only queued as entries here; nothing is created on disk. While logs and
 * leftovers are added, a running total of their bytes is kept, and the size of "/" is worked out
 * from it last, so anything bulky has to be counted before that step.
 */
#include "tools/rehearse/device_setup.h"

#include <cstdio>

#include "device/cleanup_paths.h"
#include "device/device_layout.h"
#include "sandbox/byte_text.h"

namespace qv::tools::rehearse {

namespace {

using qv::sandbox::ByteText;
using qv::sandbox::DeviceEntry;

constexpr uint64_t kMiB = 1ull << 20;
// Room on "/" beyond what the rehearsal puts there, for the device's own
// userland and for the files the upgrader extracts.
constexpr uint64_t kRootMargin = 96 * kMiB;
// A fixed base for the logs' times, so that their ages relative to each other do not depend on
// when the rehearsal runs.
constexpr long kDayBefore = 1700000000;

std::string FeederScript() {
  // The qualified call reaches the sandbox's function of the same name, not this one. The text
  // passed to it writes the record that shows the feeder was started.
  return qv::sandbox::FeederScript(
      std::string("# Watchdog feeder: keeps the hardware watchdog from resetting the device\n"
                  "# until it is killed.\n"
                  "echo started > ") +
      qv::sandbox::RecordDirectory() + "/" + kFeederRecord + "\n");
}

std::string ServiceManagerScript() {
  // `sleep & wait` so that SIGINT is handled at once, not after a sleep.
  return std::string(
             "#!/bin/sh\n"
             "# Service manager: stops its services when told to with SIGINT.\n"
             "trap 'echo SIGINT > ") +
         qv::sandbox::RecordDirectory() + "/" + kServiceManagerRecord +
         "; exit 0' INT\n"
         "while :; do sleep 1 & wait $!; done\n";
}

// Files the staged cleanup removes when space is short, a file in each
// directory it removes whole, and the newer libraries whose presence lets
// it remove the older ones: all from the cleanup's own lists.
std::vector<std::string> LeftoverFiles() {
  namespace cleanup = qv::upgrader::cleanup;
  // A module directory is joined to "leftover" without a slash, so its list entry has to end in
  // one; the static and extra directories get their slash here.
  std::vector<std::string> files;
  for (const char* directory : cleanup::kStaticDirectories) {
    files.push_back(std::string(directory) + "/leftover");
  }
  for (const qv::upgrader::layout::InstalledInnerFile& file :
       qv::upgrader::layout::kInstalledInnerFiles) {
    files.push_back(file.extractedTo);
  }
  for (const cleanup::KernelModules& kernel : cleanup::kKernelModules) {
    files.push_back(std::string(kernel.directory) + "leftover");
  }
  for (const char* directory : cleanup::kExtraDirectories) {
    files.push_back(std::string(directory) + "/leftover");
  }
  for (const char* program : cleanup::kExtraPrograms) files.push_back(program);
  for (const cleanup::SupersededLibrary& library : cleanup::kSupersededLibraries) {
    for (const char* older : library.olderFiles) {
      // A null marks an unused slot in a library's list of older files; making a string from it
      // would be undefined behaviour.
      if (older != nullptr) files.push_back(older);
    }
  }
  return files;
}

// The rotated logs' names, as the device's log rotation writes them.
std::string HomeLogName(unsigned number) {
  char name[64];
  // The number is padded to five digits, so 7 gives log-00007.txt.gz and names sort in numeric
  // order up to 99999.
  std::snprintf(name, sizeof name, "/home/logs/log-%05u.txt.gz", number);
  return name;
}

std::string RotatedLogName(const std::string& base, unsigned number) {
  return base + "." + std::to_string(number) + ".gz";
}

}  // namespace

DeviceSetup BuildDevice(const RehearsalOptions& options, const std::string& package,
                        const std::string& packageDescription) {
  DeviceSetup setup;
  qv::sandbox::DeviceLayout& layout = setup.layout;
  // A timeout given in the options wins; otherwise the default depends on where the rehearsal
  // runs.
  layout.timeoutSeconds = options.timeoutSeconds.value_or(DefaultTimeout(options.place));
  uint64_t placedOnRoot = 0;

  setup.packageDevicePath =
      std::string(qv::upgrader::layout::kRamDiskDirectory) + "/" + options.packageName;
  layout.entries.push_back(DeviceEntry::File(setup.packageDevicePath, package));
  // The RAM disk grows with a big package, keeping at least 1 MiB beyond the package's own bytes;
  // a small package leaves it at the usual size.
  layout.ramdiskSizeBytes =
      std::max<uint64_t>(qv::upgrader::layout::kRamDiskBytes, package.size() + kMiB);
  setup.description.push_back("package     " + setup.packageDevicePath + ": " + packageDescription);

  layout.entries.push_back(DeviceEntry::File(kFeederPath, FeederScript(), 0755));
  layout.entries.push_back(DeviceEntry::File(kServiceManagerPath, ServiceManagerScript(), 0755));
  // With `exec` the manager replaces the shell that starts it, so a SIGINT sent to that process
  // reaches the manager's own trap.
  layout.backgroundCommands.push_back(std::string("exec ") + kServiceManagerPath);
  setup.description.push_back(
      std::string("processes   service-manager running; watchdog feeder at ") + kFeederPath +
      (options.withFeeder ? ", given to the upgrader" : ", NOT given to the upgrader"));

  // Without this option the layout keeps whatever version it already has. The trailing newline is
  // dropped below from the report's copy only; the layout's text stays as given.
  if (options.kernelVersion) layout.kernelVersion = *options.kernelVersion;
  std::string kernel = layout.kernelVersion.value_or("(no /proc/version)");
  if (!kernel.empty() && kernel.back() == '\n') kernel.pop_back();
  setup.description.push_back("kernel      " + kernel);

  if (options.logsPerSource > 0) {
    // The two kinds of log count in opposite directions. With three logs per source, home log 0 is
    // three hours older than the base and home log 2 one hour, so higher numbers are newer.
    // Rotated log 1 is one hour older and log 3 three hours, so higher numbers are older.
    for (unsigned i = 0; i < options.logsPerSource; ++i) {
      // Older files have older times, as rotation leaves them.
      const long age = static_cast<long>(options.logsPerSource - i) * 3600;
      DeviceEntry home = DeviceEntry::SizedFile(HomeLogName(i), options.logSizeBytes);
      home.modificationTime = kDayBefore - age;
      layout.entries.push_back(home);
      for (const char* base : {"/var/log/messages", "/var/log/syslog"}) {
        DeviceEntry rotated =
            DeviceEntry::SizedFile(RotatedLogName(base, i + 1), options.logSizeBytes);
        rotated.modificationTime = kDayBefore - static_cast<long>(i + 1) * 3600;
        layout.entries.push_back(rotated);
      }
    }
    // Each round adds three files: one home log and one for each of the two /var/log bases. Ten
    // rounds of 1 MiB logs count as 30 MiB. The `3ull` makes the product 64 bits wide from the
    // start.
    placedOnRoot += 3ull * options.logsPerSource * options.logSizeBytes;
    setup.description.push_back("logs        " + std::to_string(options.logsPerSource) +
                                " rotated logs of " + ByteText(options.logSizeBytes) +
                                " in each of /home/logs, /var/log/messages.N.gz and "
                                "/var/log/syslog.N.gz");
  }
  layout.entries.push_back(DeviceEntry::File("/var/log/messages", "live log, never removed\n"));
  layout.entries.push_back(DeviceEntry::File("/var/log/syslog", "live log, never removed\n"));

  if (options.leftovers) {
    const std::vector<std::string> leftovers = LeftoverFiles();
    for (const std::string& path : leftovers) {
      layout.entries.push_back(DeviceEntry::SizedFile(path, options.leftoverSizeBytes, 0755));
    }
    // The newer versions must be present for the older files to count as superseded. Their 4096
    // bytes each are not added to the total, but left to the root margin.
    for (const qv::upgrader::cleanup::SupersededLibrary& library :
         qv::upgrader::cleanup::kSupersededLibraries) {
      layout.entries.push_back(DeviceEntry::SizedFile(library.newerVersion, 4096, 0755));
    }
    placedOnRoot += leftovers.size() * options.leftoverSizeBytes;
    setup.description.push_back("leftovers   " + std::to_string(leftovers.size()) + " files of " +
                                ByteText(options.leftoverSizeBytes) +
                                " that the cleanup may remove (docs, modules, extra programs, "
                                "old libraries)");
  }

  // The size of "/" must hold the requested free space as well as everything placed there. For 10
  // MiB free and 30 MiB of logs it is at least 10 + 30 + 96 = 136 MiB. Taking the maximum means
  // the layout's own default is never shrunk.
  if (options.freeSpaceBytes) {
    layout.rootFreeBytes = *options.freeSpaceBytes;
    layout.rootSizeBytes = std::max<uint64_t>(layout.rootSizeBytes,
                                              *options.freeSpaceBytes + placedOnRoot + kRootMargin);
    setup.description.push_back("free space  " + ByteText(*options.freeSpaceBytes) +
                                " on \"/\" (the upgrader needs 25.0 MiB)");
  } else {
    // With no free space asked for, 64 MiB is added on top of the margin and `rootFreeBytes` is
    // left alone. With nothing placed, that makes at least 160 MiB.
    layout.rootSizeBytes =
        std::max<uint64_t>(layout.rootSizeBytes, placedOnRoot + kRootMargin + 64 * kMiB);
    setup.description.push_back("free space  plenty on \"/\" (the upgrader needs 25.0 MiB)");
  }
  return setup;
}

}  // namespace qv::tools::rehearse
