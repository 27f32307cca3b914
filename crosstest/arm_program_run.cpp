/*
 * Runs an ARM program in the sandboxed device under an emulator and checks the system calls it
 * made. It finds both programs, adds the helper files the device needs, runs the program and then
 * examines the emulator's log. The failed ASSERT checks return from RunArmProgram only, so a
 * caller carries on unless it tests for a fatal failure.
 */
#include "crosstest/arm_program_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "sandbox/arm/guest_syscalls.h"
#include "sandbox/upgrader_device.h"
#include "testsupport/e2e_device.h"

namespace qv::upgrader::e2e {

using qv::sandbox::CheckGuestSyscalls;
using qv::sandbox::GuestSyscalls;
using qv::sandbox::kSyscallRecord;

namespace {

// A variable that is set but empty counts as unset.
std::string Setting(const char* name, const std::string& configured) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : configured;
}

// The regular file test matters because a directory can also pass access() with X_OK.
bool IsExecutableFile(const std::string& path) {
  struct stat status {};
  return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

}  // namespace

void RunArmProgram(const char* programVariable, const std::string& configuredProgram,
                   const char* preset, const sandbox::DeviceLayout& layout,
                   const std::vector<std::string>& arguments, sandbox::RunResult& result,
                   HostKernel hostKernel) {
  sandbox::UpgraderProgram upgrader;
  upgrader.hostPath = Setting(programVariable, configuredProgram);
  const std::string emulator = Setting("QV_ARM_EMULATOR", QV_ARM_EMULATOR);
  ASSERT_TRUE(IsExecutableFile(upgrader.hostPath))
      << "no ARM upgrader at \"" << upgrader.hostPath << "\": build it (preset " << preset
      << ") and name it in " << programVariable;
  ASSERT_TRUE(IsExecutableFile(emulator))
      << "no ARM emulator at \"" << emulator
      << "\": install qemu-user-static or name it in QV_ARM_EMULATOR";
  // This is not the emulator checked above, which goes into the device as an extra file below.
  upgrader.emulatorHostPath =
      hostKernel == HostKernel::AsItIs ? QV_OLD_KERNEL_EMULATOR : QV_OLD_KERNEL_ENOSYS_EMULATOR;
  sandbox::ProgramRun run = sandbox::UpgraderRun(upgrader, arguments);
  run.extraFiles.emplace_back(QV_SERVICE_MANAGER_PATH, sandbox::kServiceManagerDevicePath);
  run.extraFiles.emplace_back(QV_OTHER_USER_PATH, kOtherUserDevicePath);
  run.extraFiles.emplace_back(emulator, QV_DEVICE_EMULATOR);
  std::string error;
  ASSERT_TRUE(sandbox::RunProgram(layout, run, result, error)) << error;
  // A run ended by a signal or a timeout stops here, before its log is judged.
  ASSERT_TRUE(result.exited) << "signal " << result.termSignal
                             << (result.timedOut ? " (timed out)" : "") << "\nstderr:\n"
                             << result.standardError;

  const std::string* log = result.Record(kSyscallRecord);
  ASSERT_NE(log, nullptr) << "the emulator logged no system calls\nstderr:\n"
                          << result.standardError;
  const GuestSyscalls syscalls = CheckGuestSyscalls(*log);
  // exit_group ends the process, so its absence suggests a log cut short, in which a clean list of
  // problems would prove little.
  EXPECT_GT(syscalls.calls.count("exit_group"), 0u) << "an incomplete log:\n" << *log;
  EXPECT_EQ(syscalls.problems, std::vector<std::string>{}) << "calls that Linux 2.6.35 lacks";
}

}  // namespace qv::upgrader::e2e
