// End-to-end runs of the signing build's upgrader (presets "signing" and
// "signing-asan": it trusts the test keys trusted-a and trusted-b and
// installs security version 3 and later) in the device sandbox: which
// packages it installs, which it refuses and why, and how it keeps a package
// or an extracted file from being changed by someone else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/e2e_device.h"
#include "testsupport/install_e2e_cases.h"
#include "testsupport/package_bytes.h"
#include "testsupport/program_run.h"
#include "testsupport/ramdisk_e2e_cases.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/signing_e2e_cases.h"
#include "testsupport/softhsm_token.h"

namespace qv::upgrader::e2e {
namespace {

using sandbox::DeviceEntry;
using sandbox::DeviceLayout;
using sandbox::RunResult;
using Strings = std::vector<std::string>;

const sandbox::UpgraderProgram kUpgrader = {QV_UPGRADER_PATH, ""};

std::string Record(const std::string& name) {
  return std::string(sandbox::RecordDirectory()) + "/" + name;
}

DeviceLayout DeviceWithPackage(const std::string& package, unsigned mode = 0644) {
  DeviceLayout layout = BaseDevice();
  layout.entries.push_back(DeviceEntry::File(kPackagePath, package, mode));
  return layout;
}

// A background command that runs `setup` in the device before the upgrader
// starts, and then holds on until the device ends.
void AddSetup(DeviceLayout& layout, const std::string& name, const std::string& setup) {
  const std::string ready = Record(name + "-ready");
  layout.backgroundCommands.push_back(setup + " && touch " + ready + " && exec sleep 600");
  layout.backgroundReadyFiles.push_back(ready);
}

class SignedRowTest : public testing::TestWithParam<SignedCase> {};

// Accepted rows are installed and name the key that verified; refused rows
// fail after the walk with their reason, and nothing is extracted.
TEST_P(SignedRowTest, OutcomeIsTheRowsOwn) {
  const Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, DeviceWithPackage(SignedPackageOf(payloads, GetParam())),
                          {kFeederPath}, result, error))
      << error;
  ExpectOutcome(result, payloads, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, SignedRowTest, testing::ValuesIn(AllCases()), CaseName());

// The packaging tool's signature, not only the test fixture's: a package
// signed with `upgrade-package sign` is installed.
TEST(SignedPackageTest, PackageSignedByThePackagingToolIsInstalled) {
  const Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  testsupport::ScopedTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string path = dir.File("ud-package");
  ASSERT_TRUE(testsupport::WriteFileBytes(path, BuildPackage(payloads)));
  const testsupport::ProgramOutput sign = testsupport::RunProgram(
      QV_UPGRADE_PACKAGE_PATH,
      {"sign", "--key", testsupport::TestKeyPath("trusted-b", true), "--security-version", "5",
       "--device-class", testsupport::kSigningPresetDeviceClass, path});
  ASSERT_EQ(sign.exitStatus, 0) << sign.standardError;
  std::string package;
  ASSERT_TRUE(testsupport::ReadFileBytes(path, package));
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, DeviceWithPackage(package), {kFeederPath}, result, error))
      << error;

  SignedCase expected;
  expected.verifiedKey = "trusted-b";
  expected.recipe.securityVersion = 5;
  ExpectAccepted(result, payloads, expected);
}

// A key in a token: the SoftHSM2 token holds trusted-a, which the signing
// presets trust, and the package it signed through the tool is installed.
TEST(SignedPackageTest, PackageSignedThroughATokenIsInstalled) {
  const Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  testsupport::ScopedTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  testsupport::SoftHsmToken token;
  std::string error;
  ASSERT_TRUE(token.Create("release", "1234", error)) << error;
  ASSERT_TRUE(token.Import(testsupport::TestKeyPath("trusted-a", true), "fw-key", "01", error))
      << error;
  const std::string path = dir.File("ud-package");
  ASSERT_TRUE(testsupport::WriteFileBytes(path, BuildPackage(payloads)));
  const testsupport::ProgramOutput sign = testsupport::RunProgram(
      QV_UPGRADE_PACKAGE_PATH,
      {"sign", "--pkcs11-module", testsupport::SoftHsmToken::ModulePath(), "--key",
       "pkcs11:token=release;object=fw-key?pin-value=1234", "--security-version", "4",
       "--device-class", testsupport::kSigningPresetDeviceClass, path});
  ASSERT_EQ(sign.exitStatus, 0) << sign.standardError;
  std::string package;
  ASSERT_TRUE(testsupport::ReadFileBytes(path, package));
  RunResult result;
  ASSERT_TRUE(RunUpgrader(kUpgrader, DeviceWithPackage(package), {kFeederPath}, result, error))
      << error;

  SignedCase expected;
  expected.verifiedKey = "trusted-a";
  expected.recipe.securityVersion = 4;
  ExpectAccepted(result, payloads, expected);
}

// Before any byte is read: a writer could change the package under the
// check, so the run stops.
TEST(SignedPackageTest, PackageHeldOpenForWritingIsRefusedBeforeReading) {
  const Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  DeviceLayout layout = DeviceWithPackage(SignedPackageOf(payloads, AcceptedCases()[0]));
  AddSetup(layout, "writer", std::string("exec 3>>") + kPackagePath);
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(
      LogLines(result),
      (Strings{kBanner, "<11>Unable to parse file: Package is open for writing elsewhere\n"}));
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_FALSE(Exists(result, "/tmp/fs-validator"));
  EXPECT_TRUE(Exists(result, kPackagePath));
}

// A package that another user owns and may write, and a /tmp/fs-validator
// that user planted: the package is taken over and installed, and the
// validator that runs is a new file of root's, not the planted one written
// through.
TEST(SignedPackageTest, OtherUsersPackageAndPlantedValidatorAreTakenOver) {
  const std::string validator = "#!/bin/sh\nstat -c '%u %a' \"$0\" > " + Record("validator-owner") +
                                "\n" + ValidatorScript(0).substr(std::string("#!/bin/sh\n").size());
  const Payloads payloads = FiveInnerFiles(validator);
  DeviceLayout layout = DeviceWithPackage(SignedPackageOf(payloads, AcceptedCases()[0]), 0666);
  layout.entries.push_back(DeviceEntry::File("/tmp/fs-validator", "#!/bin/sh\nexit 0\n", 0666));
  AddSetup(layout, "owner", std::string("chown 1000:1000 ") + kPackagePath + " /tmp/fs-validator");
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;

  ExpectAccepted(result, payloads, AcceptedCases()[0]);
  EXPECT_EQ(RecordText(result, "validator-owner"), "0 755\n");
}

// The package stage opens whatever entry discovery found (discovery's path
// has the double slash); a signing build
// takes a package over, so it never opens one through a link (whose target
// would be taken over instead).
TEST(SignedPackageTest, LinkInThePackagesPlaceIsRefusedAndItsTargetUntouched) {
  const Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  DeviceLayout layout = BaseDevice();
  layout.entries.push_back(
      DeviceEntry::File("/etc/secret", SignedPackageOf(payloads, AcceptedCases()[0]), 0600));
  layout.entries.push_back(DeviceEntry::Symlink(kPackagePath, "/etc/secret"));
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(LogLines(result),
            (Strings{kBanner,
                     "<11>Unable to parse file: Couldn't open file /tmp/ramdisk//ud-package: "
                     "error: Too many levels of symbolic links\n"}));
  const sandbox::FileState* target = result.Find("/etc/secret");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->mode, 0600u);
}

// The RAM disk is missing and another user has put a link to a directory of
// system programs in its place: the link is refused before the start-up
// actions, so nothing there is taken over (owner and mode) or touched.
// The program is another user's here so that a change of owner would show
// as well as one of mode.
TEST(SignedPackageTest, RamDiskLinkedToSystemProgramsIsRefusedAndNothingThereChanges) {
  const std::string program = "#!/bin/sh\necho udhcpd\n";
  DeviceLayout layout = BaseDevice();
  layout.ramdiskMounted = false;
  layout.ramdiskPresent = false;
  layout.entries.push_back(DeviceEntry::File("/usr/sbin/udhcpd", program, 0755));
  layout.entries.push_back(DeviceEntry::Symlink("/tmp/ramdisk", "/usr/sbin"));
  AddSetup(layout, "owner", "chown 1000:1000 /usr/sbin/udhcpd");
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(LogLines(result),
            (Strings{kBanner, "<11>Unable to use the RAM disk /tmp/ramdisk: a symbolic link\n"}));
  EXPECT_EQ(result.shellCommands, HandOffCommands());
  EXPECT_EQ(result.standardOutput, "") << "refused before the first byte is read";
  const sandbox::FileState* target = result.Find("/usr/sbin/udhcpd");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->uid, 1000u);
  EXPECT_EQ(target->gid, 1000u);
  EXPECT_EQ(target->mode, 0755u);
  EXPECT_EQ(target->contents, program);
  const sandbox::FileState* link = result.Find("/tmp/ramdisk");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->type, sandbox::EntryType::Symlink);
}

// The stored security floor: the larger of it and the compiled one is the
// minimum; an install above it stores its version; a damaged file is
// logged, counts as none and is repaired.
class StoredFloorTest : public testing::TestWithParam<StoredFloorCase> {};

TEST_P(StoredFloorTest, FloorIsTheCasesOwn) {
  const StoredFloorCase& c = GetParam();
  const Payloads payloads = FiveInnerFiles(ValidatorScript(c.validatorExit));
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, StoredFloorDevice(c, payloads), {kFeederPath}, result, error))
      << error;
  ExpectStoredFloorCase(c, result);
}

INSTANTIATE_TEST_SUITE_P(Floor, StoredFloorTest, testing::ValuesIn(StoredFloorCases()), CaseName());

// Between the verified package and the validator, the signing program fares
// as the default one (testsupport/install_e2e_cases.h).
class SignedInstallTest : public testing::TestWithParam<InstallCase> {};

TEST_P(SignedInstallTest, OutcomeIsTheCasesOwn) {
  const InstallCase& c = GetParam();
  const DeviceLayout layout = InstallCaseDevice(
      c, [](const Payloads& payloads) { return SignedPackageOf(payloads, AcceptedCases()[0]); });
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;
  ExpectInstallCase(c, layout, result);
}

INSTANTIATE_TEST_SUITE_P(Racer, SignedInstallTest, testing::ValuesIn(RacerCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(Planted, SignedInstallTest, testing::ValuesIn(PlantedDestinationCases()),
                         CaseName());
INSTANTIATE_TEST_SUITE_P(Fit, SignedInstallTest, testing::ValuesIn(FitCases()), CaseName());
INSTANTIATE_TEST_SUITE_P(InstallCheck, SignedInstallTest, testing::ValuesIn(InstallCheckCases()),
                         CaseName());

// The RAM disk the package is taken from; a signing build also refuses one
// that others may write into, where another user could deliver a published
// signed package of their choice.
class SignedRamDiskTest : public testing::TestWithParam<RamDiskCase> {};

TEST_P(SignedRamDiskTest, OnlyTheProgramsOwnIsUsed) {
  const RamDiskCase& c = GetParam();
  std::string package;
  const DeviceLayout layout = RamDiskCaseDevice(
      c, [](const Payloads& payloads) { return SignedPackageOf(payloads, AcceptedCases()[0]); },
      package);
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;
  ExpectRamDiskCase(c, package, result);
}

INSTANTIATE_TEST_SUITE_P(Delivered, SignedRamDiskTest, testing::ValuesIn(RamDiskCases(true)),
                         CaseName());

}  // namespace
}  // namespace qv::upgrader::e2e
