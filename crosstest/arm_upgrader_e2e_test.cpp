// The cross-built ARM upgrader in the device sandbox, started through
// qemu-arm copied into the device; the shell and the utilities around it stay
// native. The devices and expectations are those of the host program's
// end-to-end tests (testsupport/e2e_device.h), for the runs that matter most: a
// complete upgrade, a run without a package, a package that fails its digest
// and a run without arguments.
//
// The program comes from $QV_ARM_UPGRADER, else from the CMake cache variable
// of the same name; the emulator from $QV_ARM_EMULATOR, else from the cache.
// The sandbox starts only static programs under an emulator, so the program
// is the static build (preset arm-gnueabi-static). A missing program fails
// the tests: they are registered only when one was asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crosstest/arm_program_run.h"
#include "sandbox/device_sandbox.h"
#include "testsupport/e2e_device.h"

namespace qv::upgrader::e2e {
namespace {

using sandbox::DeviceEntry;
using sandbox::DeviceLayout;
using sandbox::RunResult;
using Strings = std::vector<std::string>;

// Runs the ARM program in `layout` with `arguments` after its name. Any reason
// the run cannot happen (no program, no emulator, no device) fails the test.
void RunArmUpgrader(const DeviceLayout& layout, const Strings& arguments, RunResult& result) {
  RunArmProgram("QV_ARM_UPGRADER", QV_ARM_UPGRADER, "arm-gnueabi-static", layout, arguments,
                result);
}

DeviceLayout DeviceWithPackage(const std::string& package) {
  DeviceLayout layout = BaseDevice();
  layout.entries.push_back(DeviceEntry::File(kPackagePath, package));
  return layout;
}

TEST(ArmUpgraderTest, FiveInnerFilePackageIsInstalledAndValidated) {
  const Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  const std::string package = BuildPackage(payloads);
  ASSERT_FALSE(package.empty());
  RunResult result;
  ASSERT_NO_FATAL_FAILURE(RunArmUpgrader(DeviceWithPackage(package), {kFeederPath}, result));

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(LogLines(result), (Strings{kBanner, "<15>Successfully upgraded firmware\n"}));
  EXPECT_EQ(result.shellCommands, Concat({StartupCommands(),
                                          InstallAndValidateCommands(),
                                          {"rm /etc/upgrade_started"},
                                          HandOffCommands()}));
  EXPECT_EQ(RecordText(result, "validator-args"),
            "/tmp/ramdisk/kernel_image\n/tmp/ramdisk/filesystem.db\n");

  // The progress lines, numbers and all, as the host program prints them.
  EXPECT_EQ(result.standardOutput, ExpectedProgress(payloads));

  ASSERT_NO_FATAL_FAILURE(ExpectInstalledFiles(result, payloads));
  EXPECT_EQ(result.Find("/tmp/ramdisk/fs-validator")->mode & 0777, 0755u);
  EXPECT_FALSE(Exists(result, "/etc/upgrade_started"));
  EXPECT_FALSE(Exists(result, kPackagePath));
}

TEST(ArmUpgraderTest, NoPackageEndsTheRunWithCodeZero) {
  RunResult result;
  ASSERT_NO_FATAL_FAILURE(RunArmUpgrader(BaseDevice(), {kFeederPath}, result));

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(LogLines(result), (Strings{kBanner, "<11>Unable to locate upgrade file\n"}));
  EXPECT_EQ(result.shellCommands, Concat({StartupCommands(), HandOffCommands()}));
  EXPECT_TRUE(Exists(result, "/etc/upgrade_started"));
  EXPECT_EQ(result.standardOutput, "");
}

TEST(ArmUpgraderTest, DamagedPackageIsRefusedAndLeftInPlace) {
  std::string package = BuildPackage(FiveInnerFiles(ValidatorScript(0)));
  ASSERT_GT(package.size(), 256u + 128u + 3u);
  package[256 + 3] = static_cast<char>(package[256 + 3] ^ 0x20);  // a byte of payload 0
  RunResult result;
  ASSERT_NO_FATAL_FAILURE(RunArmUpgrader(DeviceWithPackage(package), {kFeederPath}, result));

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(LogLines(result),
            (Strings{kBanner, "<11>Unable to parse file: Header MD5 check failed\n"}));
  EXPECT_EQ(result.shellCommands, Concat({StartupCommands(), HandOffCommands()}));
  EXPECT_TRUE(Exists(result, kPackagePath));
  EXPECT_FALSE(Exists(result, "/tmp/fs-validator"));
  EXPECT_EQ(RecordText(result, "validator-args"), "(no record)");
}

TEST(ArmUpgraderTest, NoArgumentNamesTheProgramAndHandsOff) {
  RunResult result;
  ASSERT_NO_FATAL_FAILURE(RunArmUpgrader(BaseDevice(), {}, result));

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(LogLines(result), (Strings{kBanner, "<11>/usr/bin/upgrader: No watchdog provided\n"}));
  EXPECT_EQ(result.shellCommands, HandOffCommands(""));
  EXPECT_FALSE(Exists(result, "/etc/upgrade_started"));
}

}  // namespace
}  // namespace qv::upgrader::e2e
