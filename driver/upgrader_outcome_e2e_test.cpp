// End-to-end runs of the recording program (upgrader-recording: the build's
// program keeping its outcome record in /etc/upgrade_outcome and giving the
// validator the package's facts) in the device sandbox, in the default
// build and, with its signed packages and its four more fields, in the
// signing build (testsupport/outcome_e2e_cases.h).
#include <gtest/gtest.h>

#include <string>

#include "testsupport/e2e_device.h"
#include "testsupport/outcome_e2e_cases.h"
#ifdef QV_RECORDING_SIGNING
#include "testsupport/signed_package.h"
#include "testsupport/signing_e2e_cases.h"
#endif

namespace qv::upgrader::e2e {
namespace {

RecordBuild Build() {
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
  build.run = [](const sandbox::DeviceLayout& layout, sandbox::RunResult& result) {
    std::string error;
    ASSERT_TRUE(RunUpgrader({QV_RECORDING_UPGRADER_PATH, ""}, layout, {kFeederPath}, result, error))
        << error;
  };
  return build;
}

class OutcomeRoadTest : public testing::TestWithParam<RoadCase> {};

TEST_P(OutcomeRoadTest, RecordIsTheRoadsOwn) { ExpectRoad(GetParam(), Build()); }

INSTANTIATE_TEST_SUITE_P(Roads, OutcomeRoadTest, testing::ValuesIn(RoadCases()), CaseName());

TEST(RecordedRunTest, AttemptsAreCountedOverRunsOfTheSamePackage) {
  ExpectAttemptsCounted(Build());
}

TEST(RecordedRunTest, ValuesAreEscaped) { ExpectValuesEscaped(Build()); }

TEST(RecordedRunTest, ValidatorSeesTheStartedRecordAndItsFacts) {
  ExpectStartedRecordAndFacts(Build());
}

TEST(RecordedRunTest, RecordFileIsTheProgramsOwn) { ExpectRecordFileIsTheProgramsOwn(Build()); }

}  // namespace
}  // namespace qv::upgrader::e2e
