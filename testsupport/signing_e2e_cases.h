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

}  // namespace qv::upgrader::e2e
