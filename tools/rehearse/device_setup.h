// The sandboxed device a rehearsal runs on, set up like a real one: the
// package in the RAM disk, a watchdog feeder at /tmp/feeder, a running
// service manager, and, when asked, little free space, another kernel,
// rotated logs and the leftovers the cleanup removes.
#pragma once

#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"
#include "sandbox/upgrader_device.h"
#include "tools/rehearse/rehearsal_options.h"

namespace qv::tools::rehearse {

using qv::sandbox::kFeederPath;
constexpr const char* kServiceManagerPath = qv::sandbox::kServiceManagerDevicePath;
// Records that the device's helper programs leave in the record directory.
constexpr const char* kFeederRecord = "feeder-started";
constexpr const char* kServiceManagerRecord = "service-manager-stopped";

struct DeviceSetup {
  qv::sandbox::DeviceLayout layout;
  std::string packageDevicePath;
  // One line per thing set up, for the report.
  std::vector<std::string> description;
};

// The device for `options`, with `package` (its bytes) in the RAM disk.
DeviceSetup BuildDevice(const RehearsalOptions& options, const std::string& package,
                        const std::string& packageDescription);

}  // namespace qv::tools::rehearse
