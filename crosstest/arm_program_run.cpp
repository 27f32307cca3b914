#include "crosstest/arm_program_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "testsupport/e2e_device.h"

namespace qv::upgrader::e2e {

namespace {

std::string Setting(const char* name, const std::string& configured) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : configured;
}

bool IsExecutableFile(const std::string& path) {
  struct stat status {};
  return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

}  // namespace

void RunArmProgram(const char* programVariable, const std::string& configuredProgram,
                   const char* preset, const sandbox::DeviceLayout& layout,
                   const std::vector<std::string>& arguments, sandbox::RunResult& result) {
  testsupport::UpgraderProgram upgrader;
  upgrader.hostPath = Setting(programVariable, configuredProgram);
  upgrader.emulatorHostPath = Setting("QV_ARM_EMULATOR", QV_ARM_EMULATOR);
  ASSERT_TRUE(IsExecutableFile(upgrader.hostPath))
      << "no ARM upgrader at \"" << upgrader.hostPath << "\": build it (preset " << preset
      << ") and name it in " << programVariable;
  ASSERT_TRUE(IsExecutableFile(upgrader.emulatorHostPath))
      << "no ARM emulator at \"" << upgrader.emulatorHostPath
      << "\": install qemu-user-static or name it in QV_ARM_EMULATOR";
  std::string error;
  ASSERT_TRUE(RunUpgrader(upgrader, layout, arguments, result, error)) << error;
  ASSERT_TRUE(result.exited) << "signal " << result.termSignal
                             << (result.timedOut ? " (timed out)" : "") << "\nstderr:\n"
                             << result.standardError;
}

}  // namespace qv::upgrader::e2e
