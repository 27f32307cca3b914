// The rows of the signing build's end-to-end tests, shared by the host
// program's tests and the ARM program's: signed packages (made with the test
// keys of testsupport/signed_package.h) that the program built with the
// signing presets' keys installs, and those it refuses, with what each run
// must show.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "testsupport/e2e_device.h"
#include "testsupport/signed_package.h"

namespace qv::upgrader::e2e {

struct SignedCase {
  std::string name;
  bool signedPackage = true;  // false: no block at all
  testsupport::BlockRecipe recipe;
  // A payload byte changed after signing, its inner MD5 recomputed.
  bool payloadChangedAfterSigning = false;
  // Accepted: the key named in "Signature verified". Refused: the reason.
  std::string verifiedKey;
  std::string failure;
};
inline void PrintTo(const SignedCase& c, std::ostream* os) { *os << c.name; }

std::vector<SignedCase> AcceptedCases();
std::vector<SignedCase> RefusedCases();
// Both lists, accepted first.
std::vector<SignedCase> AllCases();

// The five-file package of `c`'s row, signed as it says.
std::string SignedPackageOf(const Payloads& payloads, const SignedCase& c);

// The run installed the package: exit status 1, success logged, the walk's
// lines, the signature line, the extraction lines, the files in place.
void ExpectAccepted(const sandbox::RunResult& result, const Payloads& payloads,
                    const SignedCase& c);
// The run refused the package after the walk: exit status 0, "Unable to
// parse file: <reason>" logged, the walk's lines only, nothing extracted,
// the package left in place.
void ExpectRefused(const sandbox::RunResult& result, const Payloads& payloads, const SignedCase& c);
// ExpectAccepted or ExpectRefused, as the row says.
void ExpectOutcome(const sandbox::RunResult& result, const Payloads& payloads, const SignedCase& c);

// The stored security floor of the signing presets' program.
constexpr char kStoredFloorPath[] = "/etc/upgrade_security_version";

// A run with a stored floor: what the device holds beside the package
// (signed by trusted-a with `packageVersion`), and what must come of it.
struct StoredFloorCase {
  std::string name;
  std::vector<sandbox::DeviceEntry> entries;  // the floor file, a leftover, ...
  std::string setup;                          // run in the device first; "" none
  uint32_t packageVersion = 0;
  int validatorExit = 0;
  std::string refusal;       // "": installed (or the validator failed)
  std::string unusable;      // the reason logged when the file is unusable
  std::string storeFailure;  // the reason of "Unable to store ...", "" none
  std::string floorAfter;    // the file's bytes after the run
  bool untouched = false;    // the file keeps its time (never rewritten)
};
inline void PrintTo(const StoredFloorCase& c, std::ostream* os) { *os << c.name; }

std::vector<StoredFloorCase> StoredFloorCases();
sandbox::DeviceLayout StoredFloorDevice(const StoredFloorCase& c, const Payloads& payloads);
void ExpectStoredFloorCase(const StoredFloorCase& c, const sandbox::RunResult& result);

}  // namespace qv::upgrader::e2e
