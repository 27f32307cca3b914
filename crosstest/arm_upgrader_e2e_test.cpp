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
// old_kernel_emulator.cpp, which reports the kernel release 2.6.35.3 and logs
// the program's system calls, and each run fails on a call or an open flag
// that Linux 2.6.35 lacks (guest_syscalls.h). One run has the calls newer
// than 2.6.35 that reach the host kernel answered ENOSYS.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "crosstest/guest_syscalls.h"
#include "sandbox/device_sandbox.h"
#include "testsupport/e2e_device.h"
#include "testsupport/upgrader_device.h"

namespace qv::upgrader::e2e {
namespace {

using sandbox::DeviceEntry;
using sandbox::DeviceLayout;
using sandbox::RunResult;
using Strings = std::vector<std::string>;

std::string Setting(const char* name, const char* configured) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : configured;
}

bool IsExecutableFile(const std::string& path) {
  struct stat status {};
  return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

enum class HostKernel {
  AsItIs,
  // statx, getrandom and rseq answered ENOSYS, as Linux 2.6.35 would.
  NewerCallsAnswerEnosys,
};

// Runs the ARM program in `layout` with `arguments` after its name and checks
// the system calls it made. Any reason the run cannot happen (no program, no
// emulator, no device) fails the test.
void RunArmUpgrader(const DeviceLayout& layout, const Strings& arguments, RunResult& result,
                    HostKernel hostKernel = HostKernel::AsItIs) {
  testsupport::UpgraderProgram upgrader;
  upgrader.hostPath = Setting("QV_ARM_UPGRADER", QV_ARM_UPGRADER);
  const std::string emulator = Setting("QV_ARM_EMULATOR", QV_ARM_EMULATOR);
  ASSERT_TRUE(IsExecutableFile(upgrader.hostPath))
      << "no ARM upgrader at \"" << upgrader.hostPath
      << "\": build it (preset arm-gnueabi-static) and name it in QV_ARM_UPGRADER";
  ASSERT_TRUE(IsExecutableFile(emulator))
      << "no ARM emulator at \"" << emulator
      << "\": install qemu-user-static or name it in QV_ARM_EMULATOR";
  upgrader.emulatorHostPath =
      hostKernel == HostKernel::AsItIs ? QV_OLD_KERNEL_EMULATOR : QV_OLD_KERNEL_ENOSYS_EMULATOR;
  sandbox::ProgramRun run = testsupport::UpgraderRun(upgrader, arguments);
  run.extraFiles.emplace_back(QV_SERVICE_MANAGER_PATH, testsupport::kServiceManagerDevicePath);
  run.extraFiles.emplace_back(emulator, QV_DEVICE_EMULATOR);
  std::string error;
  ASSERT_TRUE(sandbox::RunProgram(layout, run, result, error)) << error;
  ASSERT_TRUE(result.exited) << "signal " << result.termSignal
                             << (result.timedOut ? " (timed out)" : "") << "\nstderr:\n"
                             << result.standardError;

  const std::string* log = result.Record(QV_SYSCALL_RECORD);
  ASSERT_NE(log, nullptr) << "the emulator logged no system calls\nstderr:\n"
                          << result.standardError;
  const GuestSyscalls syscalls = CheckGuestSyscalls(*log);
  EXPECT_GT(syscalls.calls.count("exit_group"), 0u) << "an incomplete log:\n" << *log;
  EXPECT_EQ(syscalls.problems, Strings{}) << "calls that Linux 2.6.35 lacks";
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
  ASSERT_NE(result.Record(QV_SYSCALL_RECORD), nullptr);
  std::istringstream log(*result.Record(QV_SYSCALL_RECORD));
  int getrandomCalls = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(" getrandom(") == std::string::npos) continue;
    ++getrandomCalls;
    EXPECT_NE(line.find("errno=38"), std::string::npos) << line;
  }
  EXPECT_GT(getrandomCalls, 0) << "the program no longer calls getrandom; test another call";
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
