// The device around the upgrader, for the end-to-end tests: a service
// manager that records its SIGINT, a watchdog feeder at "/tmp/feeder" that
// runs until it is killed, packages made with the package writer whose
// validator is a small shell script, and the command lines and log lines a
// run is expected to show. Every run happens inside the device sandbox.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"
#include "sandbox/upgrader_device.h"

namespace qv::upgrader::e2e {

using sandbox::kFeederPath;
using sandbox::kPackagePath;
// Bytes the upgrader requires on "/" (25 MiB), as the device measures it.
constexpr unsigned long long kRequiredFreeBytes = 26214400;
constexpr unsigned long long kBlockSize = 4096;

// A device with the service manager running and the feeder in place; no
// package, plenty of space.
sandbox::DeviceLayout BaseDevice();

// Another user's program (testsupport/other_user.cpp), which every run of
// an upgrader installs in the device, and that user.
constexpr char kOtherUserDevicePath[] = "/usr/bin/other-user";
constexpr unsigned kOtherUid = 1000;

// Runs the shell line `commandLine` in the background as `uid` before
// the upgrader starts; the run waits until the line has created the record
// `name`-ready (the line must do so: "... && touch $READY", with READY in
// the environment of the line).
void AddOtherUserSetup(sandbox::DeviceLayout& layout, const std::string& name,
                       const std::string& commandLine, unsigned uid = kOtherUid);
// A racer of kOtherUid that loops trying to take over
// /tmp/ramdisk/fs-validator and /tmp/ramdisk/kernel_image until the device
// ends (see testsupport/other_user.cpp).
void AddRacer(sandbox::DeviceLayout& layout);
// The racer raced against the fresh RAM disk (it was refused there) and
// never placed a file of its own, nor was its program run.
void ExpectRacerNeverWon(const sandbox::RunResult& result);

// Size of the feeder script that BaseDevice places at kFeederPath.
unsigned long long BaseDeviceFeederBytes();

// Runs `upgrader` in `layout` with `arguments` after the program's name
// ("/usr/bin/upgrader"), with the recording service manager installed.
// False with `error` set when the device could not be set up; the caller
// fails the test then.
bool RunUpgrader(const sandbox::UpgraderProgram& upgrader, const sandbox::DeviceLayout& layout,
                 const std::vector<std::string>& arguments, sandbox::RunResult& result,
                 std::string& error);

// A validator script that writes its arguments, one per line, to the record
// "validator-args" and then exits with `exitStatus`. `tag` is written to the
// record "validator-tag" so that tests can tell packages apart.
std::string ValidatorScript(int exitStatus, const std::string& tag = "validator");
// A validator that ends the shell running it with SIGKILL, so the upgrader
// sees a signal rather than an exit status.
std::string KillingValidatorScript();

// The payloads of a package by position: 0 and 1 are never extracted, 2 is
// the validator, 3 the kernel image, 4 the file-system database.
struct Payloads {
  std::vector<std::string> byPosition;
};
Payloads FiveInnerFiles(const std::string& validator);

// The package bytes made by the package writer; empty (and a test failure
// recorded) when the writer refuses them.
std::string BuildPackage(const Payloads& payloads);

// What the reader and extraction print for a complete, valid package whose
// positions 2 to 4 are extracted: the outer size, each inner header read
// with the running total, and the three extractions.
std::string ExpectedProgress(const Payloads& payloads);

// Where the fresh RAM disk holds each installed inner file, and its position.
struct InstalledPlace {
  const char* path;
  std::size_t position;
};
constexpr InstalledPlace kInstalledPlaces[] = {{"/tmp/ramdisk/fs-validator", 2},
                                               {"/tmp/ramdisk/kernel_image", 3},
                                               {"/tmp/ramdisk/filesystem.db", 4}};

// Checks that the fresh RAM disk holds positions 2, 3 and 4 of `payloads`
// byte for byte as fs-validator, kernel_image and filesystem.db.
void ExpectInstalledFiles(const sandbox::RunResult& result, const Payloads& payloads);

// The RAM disk's re-creating command.
extern const char kFreshRamDiskCommand[];  // "mount -t tmpfs -o size=30M,mode=0755 /tmp/ramdisk/"

// Expected command lines.
std::vector<std::string> StartupCommands(const std::string& feederPath = kFeederPath);
std::vector<std::string> InstallAndValidateCommands();
// The cleanup policy's shell commands when every stage runs, on the sandbox's
// default kernel (2.6.35.3-00227-geccd148, whose own module directory stays).
std::vector<std::string> AllCleanupCommands();
// `killCommand` empty: no kill is sent.
std::vector<std::string> HandOffCommands(const std::string& killCommand = "pkill -9 'feeder'");
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts);

// The log as "<priority>message" lines, e.g. "<11>Upg: V0.0.1: Beginning
// upgrade\n"; records whose identity is not "upgrader" are marked so that
// they show up in a comparison.
std::vector<std::string> LogLines(const sandbox::RunResult& result);
extern const char kBanner[];  // "<11>Upg: V0.0.1: Beginning upgrade\n"

// The contents of a record, or "(no record)".
std::string RecordText(const sandbox::RunResult& result, const std::string& name);
bool Exists(const sandbox::RunResult& result, const std::string& path);

// Names the test of each row of a case table after the row's `name`.
struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& testCase) const {
    return testCase.param.name;
  }
};

}  // namespace qv::upgrader::e2e
