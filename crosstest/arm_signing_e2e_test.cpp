// The static ARM signing upgrader (preset arm-gnueabi-signing-static, which
// trusts the test keys trusted-a and trusted-b from security version 3) in
// the device sandbox through qemu-arm: every accepted row of the host
// program's signing tests, and one refused row, so that libsodium's
// SHA-256 and Ed25519 are seen to work on ARMv5TE.
//
// The program comes from $QV_ARM_SIGNING_UPGRADER, else from the CMake
// cache variable of the same name (the tests are registered only when it is
// set).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crosstest/arm_program_run.h"
#include "testsupport/e2e_device.h"
#include "testsupport/install_e2e_cases.h"
#include "testsupport/ramdisk_e2e_cases.h"
#include "testsupport/signing_e2e_cases.h"

namespace qv::upgrader::e2e {
namespace {

// Every accepted row, the refusal that needs the whole check (every
// signature tried, none by a trusted key), and the class compiled in.
std::vector<SignedCase> ArmCases() {
  std::vector<SignedCase> cases = AcceptedCases();
  for (const SignedCase& c : RefusedCases()) {
    if (c.name == "UntrustedKeyOnly" || c.name == "OtherDeviceClass") cases.push_back(c);
  }
  return cases;
}

class ArmSignedRowTest : public testing::TestWithParam<SignedCase> {};

TEST_P(ArmSignedRowTest, OutcomeIsTheRowsOwn) {
  const Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  sandbox::DeviceLayout layout = BaseDevice();
  layout.entries.push_back(
      sandbox::DeviceEntry::File(kPackagePath, SignedPackageOf(payloads, GetParam())));
  sandbox::RunResult result;
  ASSERT_NO_FATAL_FAILURE(RunArmProgram("QV_ARM_SIGNING_UPGRADER", QV_ARM_SIGNING_UPGRADER,
                                        "arm-gnueabi-signing-static", layout, {kFeederPath},
                                        result));
  ExpectOutcome(result, payloads, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, ArmSignedRowTest, testing::ValuesIn(ArmCases()), CaseName());

// Another user racing for the fresh RAM disk cannot get round the
// signature, and packages that do not fit are refused before any write.
class ArmSignedInstallTest : public testing::TestWithParam<InstallCase> {};

TEST_P(ArmSignedInstallTest, OutcomeIsTheCasesOwn) {
  const InstallCase& c = GetParam();
  const sandbox::DeviceLayout layout = InstallCaseDevice(
      c, [](const Payloads& payloads) { return SignedPackageOf(payloads, AcceptedCases()[0]); });
  sandbox::RunResult result;
  ASSERT_NO_FATAL_FAILURE(RunArmProgram("QV_ARM_SIGNING_UPGRADER", QV_ARM_SIGNING_UPGRADER,
                                        "arm-gnueabi-signing-static", layout, {kFeederPath},
                                        result));
  ExpectInstallCase(c, layout, result);
}

// The stored floor: read, compared, stored and repaired by the ARM program
// as by the host's.
class ArmStoredFloorTest : public testing::TestWithParam<StoredFloorCase> {};

TEST_P(ArmStoredFloorTest, FloorIsTheCasesOwn) {
  const StoredFloorCase& c = GetParam();
  const Payloads payloads = FiveInnerFiles(ValidatorScript(c.validatorExit));
  sandbox::RunResult result;
  ASSERT_NO_FATAL_FAILURE(RunArmProgram("QV_ARM_SIGNING_UPGRADER", QV_ARM_SIGNING_UPGRADER,
                                        "arm-gnueabi-signing-static",
                                        StoredFloorDevice(c, payloads), {kFeederPath}, result));
  ExpectStoredFloorCase(c, result);
}

INSTANTIATE_TEST_SUITE_P(Floor, ArmStoredFloorTest, testing::ValuesIn(StoredFloorCases()),
                         CaseName());

INSTANTIATE_TEST_SUITE_P(Racer, ArmSignedInstallTest, testing::ValuesIn(RacerCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(Fit, ArmSignedInstallTest, testing::ValuesIn(FitCases()), CaseName());

// The RAM disk the package is taken from, as the signing build judges it.
class ArmSignedRamDiskTest : public testing::TestWithParam<RamDiskCase> {};

TEST_P(ArmSignedRamDiskTest, OnlyTheProgramsOwnIsUsed) {
  const RamDiskCase& c = GetParam();
  std::string package;
  const sandbox::DeviceLayout layout = RamDiskCaseDevice(
      c, [](const Payloads& payloads) { return SignedPackageOf(payloads, AcceptedCases()[0]); },
      package);
  sandbox::RunResult result;
  ASSERT_NO_FATAL_FAILURE(RunArmProgram("QV_ARM_SIGNING_UPGRADER", QV_ARM_SIGNING_UPGRADER,
                                        "arm-gnueabi-signing-static", layout, {kFeederPath},
                                        result));
  ExpectRamDiskCase(c, package, result);
}

INSTANTIATE_TEST_SUITE_P(Delivered, ArmSignedRamDiskTest, testing::ValuesIn(RamDiskCases(true)),
                         CaseName());

}  // namespace
}  // namespace qv::upgrader::e2e
