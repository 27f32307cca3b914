#include "tools/rehearse/device_setup.h"

#include <cstdio>

#include "sandbox/byte_text.h"

namespace qv::tools::rehearse {

namespace {

using qv::sandbox::ByteText;
using qv::sandbox::DeviceEntry;

constexpr uint64_t kMiB = 1ull << 20;
// Room on "/" beyond what the rehearsal puts there, for the device's own
// userland and for the files the upgrader extracts.
constexpr uint64_t kRootMargin = 96 * kMiB;
constexpr long kDayBefore = 1700000000;

std::string FeederScript() {
  return qv::testsupport::FeederScript(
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

// Files the staged cleanup removes when space is short, and the newer
// libraries whose presence lets it remove the older ones.
const char* const kLeftoverFiles[] = {
    "/usr/share/gtk-doc/html/glib/index.html",
    "/tmp/filesystem.db",
    "/tmp/fs-validator",
    "/lib/modules/2.6.35.3/kernel/drivers.ko",
    "/lib/modules/2.6.35.3-00108-g29117d2/kernel/drivers.ko",
    "/lib/modules/2.6.35.3-00131-gbe8c2d2/kernel/drivers.ko",
    "/lib/modules/2.6.35.3-00225-gcb58267/kernel/drivers.ko",
    "/lib/modules/2.6.35.3-00227-geccd148/kernel/drivers.ko",
    "/usr/share/snmp/mibs/IF-MIB.txt",
    "/usr/share/glib-2.0/schemas/gschemas.compiled",
    "/usr/sbin/bgpd",
    "/usr/sbin/tcpdump",
    "/usr/bin/minicom",
    "/usr/bin/rsync",
    "/usr/lib/libqmi-glib.so.1",
    "/usr/lib/libqmi-glib.so.1.3.0",
    "/usr/lib/libgio-2.0.so.0.3200.4",
    "/usr/lib/libglib-2.0.so.0.3200.4",
};
const char* const kNewerLibraries[] = {
    "/usr/lib/libqmi-glib.so.5.2.0",
    "/usr/lib/libgio-2.0.so.0.3600.4",
    "/usr/lib/libglib-2.0.so.0.3600.4",
};

// The rotated logs' names, as the device's log rotation writes them.
std::string HomeLogName(unsigned number) {
  char name[64];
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
  layout.timeoutSeconds = options.timeoutSeconds.value_or(DefaultTimeout(options.place));
  uint64_t placedOnRoot = 0;

  setup.packageDevicePath = "/tmp/ramdisk/" + options.packageName;
  layout.entries.push_back(DeviceEntry::File(setup.packageDevicePath, package));
  layout.ramdiskSizeBytes = std::max<uint64_t>(30 * kMiB, package.size() + kMiB);
  setup.description.push_back("package     " + setup.packageDevicePath + ": " + packageDescription);

  layout.entries.push_back(DeviceEntry::File(kFeederPath, FeederScript(), 0755));
  layout.entries.push_back(DeviceEntry::File(kServiceManagerPath, ServiceManagerScript(), 0755));
  layout.backgroundCommands.push_back(std::string("exec ") + kServiceManagerPath);
  setup.description.push_back(
      std::string("processes   service-manager running; watchdog feeder at ") + kFeederPath +
      (options.withFeeder ? ", given to the upgrader" : ", NOT given to the upgrader"));

  if (options.kernelVersion) layout.kernelVersion = *options.kernelVersion;
  std::string kernel = layout.kernelVersion.value_or("(no /proc/version)");
  if (!kernel.empty() && kernel.back() == '\n') kernel.pop_back();
  setup.description.push_back("kernel      " + kernel);

  if (options.logsPerSource > 0) {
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
    placedOnRoot += 3ull * options.logsPerSource * options.logSizeBytes;
    setup.description.push_back("logs        " + std::to_string(options.logsPerSource) +
                                " rotated logs of " + ByteText(options.logSizeBytes) +
                                " in each of /home/logs, /var/log/messages.N.gz and "
                                "/var/log/syslog.N.gz");
  }
  layout.entries.push_back(DeviceEntry::File("/var/log/messages", "live log, never removed\n"));
  layout.entries.push_back(DeviceEntry::File("/var/log/syslog", "live log, never removed\n"));

  if (options.leftovers) {
    for (const char* path : kLeftoverFiles) {
      layout.entries.push_back(DeviceEntry::SizedFile(path, options.leftoverSizeBytes, 0755));
    }
    for (const char* path : kNewerLibraries) {
      layout.entries.push_back(DeviceEntry::SizedFile(path, 4096, 0755));
    }
    placedOnRoot += std::size(kLeftoverFiles) * options.leftoverSizeBytes;
    setup.description.push_back("leftovers   " + std::to_string(std::size(kLeftoverFiles)) +
                                " files of " + ByteText(options.leftoverSizeBytes) +
                                " that the cleanup may remove (docs, modules, extra programs, "
                                "old libraries)");
  }

  if (options.freeSpaceBytes) {
    layout.rootFreeBytes = *options.freeSpaceBytes;
    layout.rootSizeBytes = std::max<uint64_t>(layout.rootSizeBytes,
                                              *options.freeSpaceBytes + placedOnRoot + kRootMargin);
    setup.description.push_back("free space  " + ByteText(*options.freeSpaceBytes) +
                                " on \"/\" (the upgrader needs 25.0 MiB)");
  } else {
    layout.rootSizeBytes =
        std::max<uint64_t>(layout.rootSizeBytes, placedOnRoot + kRootMargin + 64 * kMiB);
    setup.description.push_back("free space  plenty on \"/\" (the upgrader needs 25.0 MiB)");
  }
  return setup;
}

}  // namespace qv::tools::rehearse
