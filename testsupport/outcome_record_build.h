// The recording build under test (testsupport/outcome_e2e_cases.h) for the
// host's and the ARM program's outcome tests, which differ only in how the
// program runs. A test program compiled with QV_RECORDING_SIGNING (and
// linked with qv_signing_e2e_cases) tests the signing build: its packages
// are signed as the first accepted row, and its record holds their fields.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "testsupport/e2e_device.h"
#include "testsupport/outcome_e2e_cases.h"
#include "testsupport/package_bytes.h"
#ifdef QV_RECORDING_SIGNING
#include "testsupport/signed_package.h"
#include "testsupport/signing_e2e_cases.h"
#endif

namespace qv::upgrader::e2e {

inline RecordBuild RecordBuildRunning(
    std::function<void(const sandbox::DeviceLayout&, sandbox::RunResult&)> run) {
  RecordBuild build;
#ifdef QV_RECORDING_SIGNING
  build.signing = true;
  build.makePackage = [](const Payloads& payloads) {
    return SignedPackageOf(payloads, AcceptedCases()[0]);
  };
  build.verified = [](const Payloads& payloads) {
    const SignedCase c = AcceptedCases()[0];
    return VerifiedFields{testsupport::ReferenceSha256Hex(BuildPackage(payloads)),
                          testsupport::TestKeyIdHex(c.verifiedKey),
                          std::to_string(c.recipe.securityVersion), c.recipe.deviceClass};
  };
#else
  build.makePackage = [](const Payloads& payloads) { return BuildPackage(payloads); };
#endif
  build.run = std::move(run);
  return build;
}

}  // namespace qv::upgrader::e2e
