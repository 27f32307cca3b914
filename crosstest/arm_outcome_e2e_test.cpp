// The static ARM recording programs (upgrader-recording of the presets
// arm-gnueabi-static and arm-gnueabi-signing-static) in the device sandbox
// through qemu-arm: the record of every road, attempts counted over runs,
// escaping and the validator's facts, as the host program's tests
// (testsupport/outcome_e2e_cases.h).
//
// The program comes from $QV_ARM_RECORDING_UPGRADER (or
// $QV_ARM_SIGNING_RECORDING_UPGRADER), else from the CMake cache variable
// of the same name (the tests are registered only when it is set).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crosstest/arm_program_run.h"
#include "testsupport/e2e_device.h"
#include "testsupport/outcome_e2e_cases.h"
#include "testsupport/outcome_record_build.h"

namespace qv::upgrader::e2e {
namespace {

RecordBuild Build() {
  return RecordBuildRunning([](const sandbox::DeviceLayout& layout, sandbox::RunResult& result) {
#ifdef QV_RECORDING_SIGNING
    RunArmProgram("QV_ARM_SIGNING_RECORDING_UPGRADER", QV_ARM_RECORDING_PROGRAM,
                  "arm-gnueabi-signing-static", layout, {kFeederPath}, result);
#else
    RunArmProgram("QV_ARM_RECORDING_UPGRADER", QV_ARM_RECORDING_PROGRAM, "arm-gnueabi-static",
                  layout, {kFeederPath}, result);
#endif
  });
}

// Every road but the validator killed by a signal: its script finds the
// shell to kill by the upgrader's process name, which under qemu is the
// emulator's.
std::vector<RoadCase> ArmRoadCases() {
  std::vector<RoadCase> cases;
  for (const RoadCase& c : RoadCases()) {
    if (c.name != "ValidatorKilled") cases.push_back(c);
  }
  return cases;
}

class ArmOutcomeRoadTest : public testing::TestWithParam<RoadCase> {};

TEST_P(ArmOutcomeRoadTest, RecordIsTheRoadsOwn) { ExpectRoad(GetParam(), Build()); }

INSTANTIATE_TEST_SUITE_P(Roads, ArmOutcomeRoadTest, testing::ValuesIn(ArmRoadCases()), CaseName());

TEST(ArmRecordedRunTest, AttemptsAreCountedOverRunsOfTheSamePackage) {
  ExpectAttemptsCounted(Build());
}

TEST(ArmRecordedRunTest, ValuesAreEscaped) { ExpectValuesEscaped(Build()); }

TEST(ArmRecordedRunTest, ValidatorSeesTheStartedRecordAndItsFacts) {
  ExpectStartedRecordAndFacts(Build());
}

TEST(ArmRecordedRunTest, RecordFileIsTheProgramsOwn) { ExpectRecordFileIsTheProgramsOwn(Build()); }

}  // namespace
}  // namespace qv::upgrader::e2e
