// End-to-end runs of the built upgrader in the device sandbox, between the
// verified package and the validator: another user racing for the fresh RAM
// disk, entries planted at the extraction paths, packages that do not fit,
// leftovers of an earlier attempt, and moves that did not deliver
// (testsupport/install_e2e_cases.h).
#include <gtest/gtest.h>

#include <string>

#include "testsupport/install_e2e_cases.h"

namespace qv::upgrader::e2e {
namespace {

const sandbox::UpgraderProgram kUpgrader = {QV_UPGRADER_PATH, ""};

class InstallTest : public testing::TestWithParam<InstallCase> {};

TEST_P(InstallTest, OutcomeIsTheCasesOwn) {
  const InstallCase& c = GetParam();
  const sandbox::DeviceLayout layout = InstallCaseDevice(c, BuildPackage);
  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;
  ExpectInstallCase(c, layout, result);
}

INSTANTIATE_TEST_SUITE_P(Racer, InstallTest, testing::ValuesIn(RacerCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(Planted, InstallTest, testing::ValuesIn(PlantedDestinationCases()),
                         CaseName());
INSTANTIATE_TEST_SUITE_P(Fit, InstallTest, testing::ValuesIn(FitCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(InstallCheck, InstallTest, testing::ValuesIn(InstallCheckCases()),
                         CaseName());

}  // namespace
}  // namespace qv::upgrader::e2e
