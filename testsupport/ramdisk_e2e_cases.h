// The end-to-end cases of the RAM disk the package is taken from, shared by
// every upgrader build's tests (the default and the signing program, on the
// host and on ARM under qemu): a RAM disk that another user made, or a link
// or a file in its place, one of another uid, one that others may write
// into, one that another user makes after the start-up check, and one whose
// group is the delivery agent's. The package is made by the caller, so that
// a signing build can sign it.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "testsupport/install_e2e_cases.h"

namespace qv::upgrader::e2e {

// Where the device holds the package a case delivers (root's, mode 0644),
// for those who deliver it to copy.
constexpr char kDeliveredPackage[] = "/data/package";

enum class RamDiskOutcome { kRefusedBeforeStartUp, kRefusedAtDiscovery, kInstalled };

struct RamDiskCase {
  std::string name;
  // The device around the package (its bytes given), which is already at
  // kDeliveredPackage.
  std::function<void(sandbox::DeviceLayout&, const std::string& package)> prepare;
  RamDiskOutcome outcome;
  // The log after the banner.
  std::vector<std::string> log;
  // A refused case: where the delivered package lies, and its owner; it
  // must be there as delivered.
  std::string packageAt;
  unsigned packageUid = 0;
};
inline void PrintTo(const RamDiskCase& c, std::ostream* os) { *os << c.name; }

// The cases for a build that refuses a RAM disk others may write into (a
// signing build) or one that only warns (the default build).
std::vector<RamDiskCase> RamDiskCases(bool refusesWritableByOthers);

// The device of `c`, its package made by `makePackage` from
// FiveInnerFiles(ValidatorScript(0)).
sandbox::DeviceLayout RamDiskCaseDevice(const RamDiskCase& c, const PackageMaker& makePackage,
                                        std::string& package);
// Checks the run of `c`'s device; `package` is what RamDiskCaseDevice made.
void ExpectRamDiskCase(const RamDiskCase& c, const std::string& package,
                       const sandbox::RunResult& result);

}  // namespace qv::upgrader::e2e
