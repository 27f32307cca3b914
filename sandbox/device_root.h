// Populating the device's root file system: the busybox userland and the
// stand-ins, the record mount, /dev, the RAM disk, the declared entries and
// the program's files.
//
// Runs in a process that has already entered the new root with chroot, so
// every path here is a device path and no link in the declared tree can lead
// outside it. Host files are handed in as descriptors opened beforehand.
#pragma once

#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"

namespace qv::sandbox {

struct HostCopy {
  int sourceFd = -1;
  std::string devicePath;
  unsigned mode = 0755;
};

struct RootPlan {
  const DeviceLayout* layout = nullptr;
  std::string busyboxImage;       // the busybox binary as it is installed
  int standInFd = -1;             // the stand-in binary (recording sh, pkill, watchdog)
  std::vector<int> entrySources;  // per entry of layout->entries: its host file, or -1
  std::vector<HostCopy> copies;   // the program, its libraries, emulator, extra files
  int syslogSocketFd = -1;        // bound here at /dev/log
};

// Device paths of the busybox applets linked into /bin.
const std::vector<std::string>& BusyboxAppletLinks();

// Replaces busybox's path to itself, so that its shell finds commands on
// PATH (and so the stand-ins) instead of running its own applets of the
// same name. False when the path is not in the image.
bool PatchBusyboxSelfExec(std::string& image);

// Builds the device tree inside the current root. False with `error` set on
// the first step that fails.
bool PopulateDeviceRoot(const RootPlan& plan, std::string& error);

}  // namespace qv::sandbox
