// The end-to-end cases of what happens between the verified package and the
// validator, shared by every upgrader build's tests (the default and the
// signing program, on the host and on ARM under qemu): another user racing
// for the fresh RAM disk, what another user plants at the extraction paths,
// packages that do not fit "/tmp/" or the RAM disk, leftovers of an earlier
// attempt, and moves that did not deliver what was extracted. The package of
// each case is made by the caller, so that a signing build can sign it; the
// device, the log and the outcome are the same for every build.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "testsupport/e2e_device.h"

namespace qv::upgrader::e2e {

// Makes the package file of `payloads` (signed or not, as the build needs).
using PackageMaker = std::function<std::string(const Payloads&)>;

struct InstallCase {
  std::string name;
  Payloads payloads;
  // The device around the package, which is already at kPackagePath.
  std::function<void(sandbox::DeviceLayout&)> prepare;
  // The log after the banner.
  std::vector<std::string> log;
  // Further checks of the outcome.
  std::function<void(const sandbox::RunResult&, const sandbox::DeviceLayout&)> check;
};
inline void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

// Another user races for the fresh RAM disk; the install goes through.
std::vector<InstallCase> RacerCases();
// A hard link to a system file, a FIFO with another user's reader waiting,
// another user's file of mode 0777 and a directory tree with links inside,
// each at an extraction path: removed, nothing outside touched, installed.
std::vector<InstallCase> PlantedDestinationCases();
// Positions 2-4 that do not fit "/tmp/" or the RAM disk, and those that fit
// only thanks to what an earlier attempt left behind.
std::vector<InstallCase> FitCases();
// Stand-ins for the mount that re-creates the RAM disk, under which the moves
// fail or deliver something else: the validator is not run.
std::vector<InstallCase> InstallCheckCases();

// The device of `c` with its package made by `makePackage`.
sandbox::DeviceLayout InstallCaseDevice(const InstallCase& c, const PackageMaker& makePackage);
// Checks the run of `c`'s device.
void ExpectInstallCase(const InstallCase& c, const sandbox::DeviceLayout& layout,
                       const sandbox::RunResult& result);

}  // namespace qv::upgrader::e2e
