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
//
// Every run shows the device's kernel: the emulator is started through
// sandbox/arm/old_kernel_emulator.cpp, which reports the kernel release
// 2.6.35.3 and logs the program's system calls, and each run fails on a call or an open flag
// that Linux 2.6.35 lacks (sandbox/arm/guest_syscalls.h). One run has the calls newer
// than 2.6.35 that reach the host kernel answered ENOSYS.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "crosstest/arm_program_run.h"
#include "sandbox/arm/guest_syscalls.h"
#include "sandbox/device_sandbox.h"
#include "sandbox/upgrader_device.h"
#include "testsupport/e2e_device.h"
#include "testsupport/install_e2e_cases.h"
#include "testsupport/ramdisk_e2e_cases.h"

namespace qv::upgrader::e2e {

using qv::sandbox::kSyscallRecord;
using qv::sandbox::ReadSizesPerOpen;
namespace {

using sandbox::DeviceEntry;
using sandbox::DeviceLayout;
using sandbox::RunResult;
using Strings = std::vector<std::string>;

// Runs the ARM program in `layout` with `arguments` after its name.
void RunArmUpgrader(const DeviceLayout& layout, const Strings& arguments, RunResult& result,
                    HostKernel hostKernel = HostKernel::AsItIs) {
  RunArmProgram("QV_ARM_UPGRADER", QV_ARM_UPGRADER, "arm-gnueabi-static", layout, arguments, result,
                hostKernel);
}

DeviceLayout DeviceWithPackage(const std::string& package) {
  DeviceLayout layout = BaseDevice();
  layout.entries.push_back(DeviceEntry::File(kPackagePath, package));
  return layout;
}

// The complete upgrade, its outcome checked in full.
void RunFiveInnerFileUpgrade(HostKernel hostKernel, RunResult& result) {
  const Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  const std::string package = BuildPackage(payloads);
  ASSERT_FALSE(package.empty());
  ASSERT_NO_FATAL_FAILURE(
      RunArmUpgrader(DeviceWithPackage(package), {kFeederPath}, result, hostKernel));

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

TEST(ArmUpgraderTest, FiveInnerFilePackageIsInstalledAndValidated) {
  RunResult result;
  RunFiveInnerFileUpgrade(HostKernel::AsItIs, result);
}

// On the device's kernel the C library's newer calls fail with ENOSYS and it
// falls back. The emulator hands statx, getrandom and rseq to the host
// kernel, so there they are made to fail; the emulator itself works around a
// failed statx (and answers rseq ENOSYS anyway), the program sees getrandom
// fail.
TEST(ArmUpgraderTest, FiveInnerFilePackageIsInstalledWithNewerCallsAnsweredEnosys) {
  RunResult result;
  RunFiveInnerFileUpgrade(HostKernel::NewerCallsAnswerEnosys, result);
  ASSERT_NE(result.Record(kSyscallRecord), nullptr);
  std::istringstream log(*result.Record(kSyscallRecord));
  int getrandomCalls = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(" getrandom(") == std::string::npos) continue;
    ++getrandomCalls;
    EXPECT_NE(line.find("errno=38"), std::string::npos) << line;
  }
  EXPECT_GT(getrandomCalls, 0) << "the program no longer calls getrandom; test another call";
}

// The device program reads its package in the format's 1,024-byte pieces,
// whatever the packaging tool uses: each header in one read, each payload in
// pieces, in the walk and in each extraction.
TEST(ArmUpgraderTest, PackageIsReadInKilobytePieces) {
  Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  payloads.byPosition[3] = std::string(2500, 'k');
  const std::string package = BuildPackage(payloads);
  ASSERT_FALSE(package.empty());
  RunResult result;
  ASSERT_NO_FATAL_FAILURE(RunArmUpgrader(DeviceWithPackage(package), {kFeederPath}, result));
  EXPECT_EQ(result.exitStatus, 1);

  const auto pieces = [](std::size_t size) {
    std::vector<std::size_t> sizes(size / 1024, 1024);
    if (size % 1024 != 0) sizes.push_back(size % 1024);
    return sizes;
  };
  std::vector<std::size_t> walk = {128};
  for (const std::string& payload : payloads.byPosition) {
    walk.push_back(128);
    for (std::size_t size : pieces(payload.size())) walk.push_back(size);
  }
  std::vector<std::vector<std::size_t>> expected = {walk};
  for (std::size_t position = 2; position <= 4; ++position) {
    expected.push_back(pieces(payloads.byPosition[position].size()));
  }
  ASSERT_NE(result.Record(kSyscallRecord), nullptr);
  EXPECT_EQ(ReadSizesPerOpen(*result.Record(kSyscallRecord), kPackagePath), expected);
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

// Between the verified package and the validator, on the device's kernel:
// another user racing for the fresh RAM disk, entries planted at the
// extraction paths (removed through descriptors, as 2.6.35 allows), and
// packages that do not fit.
class ArmInstallTest : public testing::TestWithParam<InstallCase> {};

TEST_P(ArmInstallTest, OutcomeIsTheCasesOwn) {
  const InstallCase& c = GetParam();
  const DeviceLayout layout = InstallCaseDevice(c, BuildPackage);
  RunResult result;
  ASSERT_NO_FATAL_FAILURE(RunArmUpgrader(layout, {kFeederPath}, result));
  ExpectInstallCase(c, layout, result);
}

INSTANTIATE_TEST_SUITE_P(Racer, ArmInstallTest, testing::ValuesIn(RacerCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(Planted, ArmInstallTest, testing::ValuesIn(PlantedDestinationCases()),
                         CaseName());
INSTANTIATE_TEST_SUITE_P(Fit, ArmInstallTest, testing::ValuesIn(FitCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(InstallCheck, ArmInstallTest, testing::ValuesIn(InstallCheckCases()),
                         CaseName());

// The RAM disk the package is taken from, checked through the calls the
// device's kernel has.
class ArmRamDiskTest : public testing::TestWithParam<RamDiskCase> {};

TEST_P(ArmRamDiskTest, OnlyTheProgramsOwnIsUsed) {
  const RamDiskCase& c = GetParam();
  std::string package;
  const DeviceLayout layout = RamDiskCaseDevice(c, BuildPackage, package);
  RunResult result;
  ASSERT_NO_FATAL_FAILURE(RunArmUpgrader(layout, {kFeederPath}, result));
  ExpectRamDiskCase(c, package, result);
}

INSTANTIATE_TEST_SUITE_P(Delivered, ArmRamDiskTest, testing::ValuesIn(RamDiskCases(false)),
                         CaseName());

}  // namespace
}  // namespace qv::upgrader::e2e
