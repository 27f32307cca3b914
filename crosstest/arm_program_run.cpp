#include "crosstest/arm_program_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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
  sandbox::ProgramRun run;
  run.hostPath = Setting(programVariable, configuredProgram);
  run.emulatorHostPath = Setting("QV_ARM_EMULATOR", QV_ARM_EMULATOR);
  ASSERT_TRUE(IsExecutableFile(run.hostPath))
      << "no ARM upgrader at \"" << run.hostPath << "\": build it (preset " << preset
      << ") and name it in " << programVariable;
  ASSERT_TRUE(IsExecutableFile(run.emulatorHostPath))
      << "no ARM emulator at \"" << run.emulatorHostPath
      << "\": install qemu-user-static or name it in QV_ARM_EMULATOR";
  run.devicePath = "/usr/bin/upgrader";
  run.argv.push_back(run.devicePath);
  run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
  run.extraFiles.emplace_back(QV_SERVICE_MANAGER_PATH, "/usr/sbin/service-manager");
  std::string error;
  ASSERT_TRUE(sandbox::RunProgram(layout, run, result, error)) << error;
  ASSERT_TRUE(result.exited) << "signal " << result.termSignal
                             << (result.timedOut ? " (timed out)" : "") << "\nstderr:\n"
                             << result.standardError;
}

}  // namespace qv::upgrader::e2e
