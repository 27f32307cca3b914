// The story of one rehearsal, for a person to read at a glance: how the
// device was set up, what the upgrader logged, printed and ran, how it
// ended and what that means, and what it left on the device.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"
#include "tools/rehearse/device_setup.h"

namespace qv::tools::rehearse {

// "ERR", "DEBUG", ... for the level of a syslog priority (facility * 8 + level).
std::string PriorityName(int priority);

// What was known about the package before the run, to name beside the
// device's own message when the run fails for it.
struct OutcomeCauses {
  std::vector<std::string> packageProblems;  // what the device needs and lacks
  std::string packageName;                   // why the name will be cut, or ""
};

// What the run amounted to, in one sentence, judged from its log, its exit
// status and the upgrade-started marker, with the causes known beforehand.
std::string DescribeOutcome(const qv::sandbox::RunResult& run, const OutcomeCauses& causes = {});

// Writes the whole report. `before` is the device as it stood before the
// upgrader ran (its final tree), `run` the upgrader's run.
void WriteReport(std::ostream& out, const DeviceSetup& setup, const OutcomeCauses& causes,
                 const qv::sandbox::RunResult& before, const qv::sandbox::RunResult& run);

}  // namespace qv::tools::rehearse
