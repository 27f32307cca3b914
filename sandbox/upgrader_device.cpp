#include "sandbox/upgrader_device.h"

namespace qv::sandbox {

ProgramRun UpgraderRun(const UpgraderProgram& program, const std::vector<std::string>& arguments) {
  ProgramRun run;
  run.hostPath = program.hostPath;
  run.emulatorHostPath = program.emulatorHostPath;
  run.devicePath = kUpgraderDevicePath;
  run.argv.push_back(run.devicePath);
  run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
  return run;
}

// SIGKILL cannot be ignored, so how the feeder was started does not matter.
std::string FeederScript(const std::string& firstCommands) {
  return "#!/bin/sh\n" + firstCommands + "while :; do sleep 1; done\n";
}

}  // namespace qv::sandbox
