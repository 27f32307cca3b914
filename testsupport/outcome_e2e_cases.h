// The end-to-end cases of the outcome record and the validator's facts,
// shared by the programs that keep a record (the "upgrader-recording"
// program of the default and the signing build, on the host and on ARM
// under qemu): the record of each road a run can take, attempts counted
// over runs, escaping, the "started" record the validator sees, the
// validator's environment, and the record's file in a directory that is
// not the program's own. The package and the run are the caller's, so that
// a signing build can sign and an ARM test can run under the emulator.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "testsupport/e2e_device.h"
#include "testsupport/install_e2e_cases.h"

namespace qv::upgrader::e2e {

// Where the test programs keep their record (driver/CMakeLists.txt).
constexpr char kOutcomeRecordPath[] = "/etc/upgrade_outcome";

// What a signing build's record and environment say of a package it verified.
struct VerifiedFields {
  std::string sha256;
  std::string keyId;
  std::string securityVersion;
  std::string deviceClass;
};

// The build under test.
struct RecordBuild {
  bool signing = false;
  PackageMaker makePackage;
  // A signing build: the fields of the package made of `payloads`.
  std::function<VerifiedFields(const Payloads&)> verified;
  // Runs the program on `layout` with the feeder argument; fails the test
  // (fatally) when the device cannot be set up.
  std::function<void(const sandbox::DeviceLayout&, sandbox::RunResult&)> run;
};

// One road of a run and the record it leaves.
struct RoadCase {
  std::string name;
  std::string outcome;
  std::string message;
  // The run, its package, and the headers its walk accepted (0: the walk
  // never began, or the package is none).
  std::function<sandbox::DeviceLayout(const RecordBuild&, std::string& package, Payloads& payloads,
                                      std::size_t& acceptedHeaders)>
      device;
  bool verified = false;        // the signature block verified
  std::string validatorStatus;  // "" when it did not run and exit
};
inline void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

std::vector<RoadCase> RoadCases();
void ExpectRoad(const RoadCase& c, const RecordBuild& build);

// A failing package's attempts are counted over runs (each started with the
// record the last left), another package starts again at 1, and so does the
// same one after an install.
void ExpectAttemptsCounted(const RecordBuild& build);
// A build whose validator limit is `seconds`, with a validator that never
// ends: the started record while it runs, then validator-failed with the
// limit's line and no status; the marker stays.
void ExpectValidatorPastItsTimeLimit(const RecordBuild& build, unsigned seconds);
// A package name of control characters and a backslash is escaped.
void ExpectValuesEscaped(const RecordBuild& build);
// The validator sees the "started" record and its facts in the environment.
void ExpectStartedRecordAndFacts(const RecordBuild& build);
// A build's own program keeps no record; its validator gets the facts when
// `facts` (a signing build, or QV_VALIDATOR_FACTS), none otherwise.
void ExpectNoRecordAndFacts(const RecordBuild& build, bool facts);
// A leftover "<record>.new" link is removed, its target untouched, a
// previous record that is a link counts as none, and a directory others can
// write gets no record.
void ExpectRecordFileIsTheProgramsOwn(const RecordBuild& build);

// The record the run left, or "(no record)".
std::string OutcomeRecordAfter(const sandbox::RunResult& result);

}  // namespace qv::upgrader::e2e
