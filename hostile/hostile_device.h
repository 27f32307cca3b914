// The device the hostile-package tests run the upgrader in: a watchdog
// feeder at "/tmp/feeder" that runs until it is killed, plenty of space, and
// the package at "/tmp/ramdisk/ud-package". Also the comparison of the
// device's file tree before and after a run.
#pragma once

#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"
#include "sandbox/upgrader_device.h"

namespace qv::hostile {

using sandbox::kFeederPath;
using sandbox::kPackagePath;

// A device holding `package` (an empty file when `package` is empty).
sandbox::DeviceLayout DeviceWithPackage(const std::string& package);

// The built upgrader with the feeder as its argument, or with no argument
// when `withFeeder` is false (the run then changes nothing).
sandbox::ProgramRun UpgraderRun(bool withFeeder);

// Runs UpgraderRun(withFeeder) in `layout`.
bool RunUpgrader(const sandbox::DeviceLayout& layout, bool withFeeder, sandbox::RunResult& result,
                 std::string& error);

// Whether a run may change `path`: the extracted files, the RAM disk and
// everything in it, the two markers and the feeder, which the hand-off
// deletes.
bool MayChange(const std::string& path);

// One line per path outside MayChange whose type, mode, size (of files),
// link target or contents differ between `before` and `after`, or that only
// one of them holds (a directory with everything in it counts once).
std::vector<std::string> UnexpectedChanges(const std::vector<sandbox::FileState>& before,
                                           const std::vector<sandbox::FileState>& after);

}  // namespace qv::hostile
