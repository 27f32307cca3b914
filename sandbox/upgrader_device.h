// The upgrader on a sandboxed device: where the device keeps the program,
// its watchdog feeder, the service manager and the package, and the run of a
// given upgrader build there. Shared by the end-to-end, hostile-package and
// ARM tests, the whole-upgrade benchmark and the rehearsal, so that they all
// start the program the way the device does.
#pragma once

#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"

namespace qv::sandbox {

constexpr char kUpgraderDevicePath[] = "/usr/bin/upgrader";
constexpr char kFeederPath[] = "/tmp/feeder";
constexpr char kServiceManagerDevicePath[] = "/usr/sbin/service-manager";
constexpr char kPackagePath[] = "/tmp/ramdisk/ud-package";

// The upgrader build under test: a host program, or a cross-built one and
// the emulator that runs it.
struct UpgraderProgram {
  std::string hostPath;
  std::string emulatorHostPath;  // empty: the program runs natively
};

// The run of `program` installed at kUpgraderDevicePath, with `arguments`
// after its name.
ProgramRun UpgraderRun(const UpgraderProgram& program, const std::vector<std::string>& arguments);

// A watchdog feeder script that runs until it is killed; `firstCommands`
// (whole lines) run before its loop.
std::string FeederScript(const std::string& firstCommands = "");

}  // namespace qv::sandbox
