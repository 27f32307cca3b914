// End-to-end runs of the built upgrader in the device sandbox: the package
// stage, from a verified package to the validator's verdict.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "testsupport/e2e_device.h"

namespace qv::upgrader::e2e {
namespace {

using sandbox::DeviceEntry;
using sandbox::DeviceLayout;
using sandbox::RunResult;
using Strings = std::vector<std::string>;

const sandbox::UpgraderProgram kUpgrader = {QV_UPGRADER_PATH, ""};

DeviceLayout DeviceWithPackage(const Payloads& payloads) {
  DeviceLayout layout = BaseDevice();
  layout.entries.push_back(DeviceEntry::File(kPackagePath, BuildPackage(payloads)));
  return layout;
}

TEST(PackageStageTest, FiveInnerFilesAreInstalledInAFreshRamDisk) {
  const Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, DeviceWithPackage(payloads), {kFeederPath}, result, error))
      << error;

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(LogLines(result), (Strings{kBanner, "<15>Successfully upgraded firmware\n"}));
  EXPECT_EQ(result.standardOutput, ExpectedProgress(payloads));

  bool freshRamDisk = false;
  for (const sandbox::MountState& mount : result.finalMounts) {
    if (mount.mountPoint == "/tmp/ramdisk" || mount.mountPoint == "/tmp/ramdisk/") {
      freshRamDisk =
          mount.fsType == "tmpfs" && mount.options.find("size=30720k") != std::string::npos;
    }
  }
  EXPECT_TRUE(freshRamDisk) << "the last mount on /tmp/ramdisk is a 30M tmpfs";

  ASSERT_NO_FATAL_FAILURE(ExpectInstalledFiles(result, payloads));
  EXPECT_EQ(result.Find("/tmp/ramdisk/fs-validator")->mode & 0111, 0111u);
  // The fresh RAM disk holds the three files and nothing else: the package
  // and the start-up wait marker were on the old one.
  for (const sandbox::FileState& state : result.finalTree) {
    if (state.path.rfind("/tmp/ramdisk/", 0) == 0) {
      EXPECT_TRUE(state.path == "/tmp/ramdisk/fs-validator" ||
                  state.path == "/tmp/ramdisk/kernel_image" ||
                  state.path == "/tmp/ramdisk/filesystem.db")
          << "unexpected " << state.path;
    }
  }
  for (const char* moved : {"/tmp/fs-validator", "/tmp/kernel_image", "/tmp/filesystem.db"}) {
    EXPECT_FALSE(Exists(result, moved)) << moved;
  }
  EXPECT_EQ(RecordText(result, "validator-args"),
            "/tmp/ramdisk/kernel_image\n/tmp/ramdisk/filesystem.db\n");
  EXPECT_FALSE(Exists(result, "/etc/upgrade_started"));
}

// With the RAM disk a plain directory on "/", the package's blocks show in
// the free space of "/" after the run: the package was deleted, and before
// the fresh tmpfs was mounted over the directory (a deletion after that
// would miss it).
TEST(PackageStageTest, PackageIsDeletedBeforeTheRamDiskIsRecreated) {
  constexpr unsigned long long kStartFreeBytes = 64ull << 20;
  Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  payloads.byPosition[3] = std::string(256 * 1024, 'k');
  const std::string package = BuildPackage(payloads);
  DeviceLayout layout = BaseDevice();
  layout.ramdiskMounted = false;
  layout.rootFreeBytes = kStartFreeBytes;
  layout.entries.push_back(DeviceEntry::File(kPackagePath, package));
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;

  ASSERT_EQ(LogLines(result), (Strings{kBanner, "<15>Successfully upgraded firmware\n"}));
  const auto blocks = [](unsigned long long bytes) {
    return (bytes + kBlockSize - 1) / kBlockSize * kBlockSize;
  };
  // The package and the feeder's file are gone; every extracted file moved
  // to the fresh RAM disk.
  EXPECT_EQ(result.rootFreeBytesAfter,
            kStartFreeBytes + blocks(package.size()) + blocks(BaseDeviceFeederBytes()));
}

// Positions 0 to 2 only: position 2 is extracted, position 3 does not exist.
TEST(PackageStageTest, ThreeInnerFilesStopAtPosition3) {
  const std::string validator = ValidatorScript(0);
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, DeviceWithPackage(Payloads{{"zero\n", "one\n", validator}}),
                          {kFeederPath}, result, error))
      << error;

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(LogLines(result), (Strings{kBanner, "<15>Unable to extract files: Invalid offset\n"}));
  EXPECT_EQ(result.shellCommands, Concat({StartupCommands(), HandOffCommands()}));
  const sandbox::FileState* extracted = result.Find("/tmp/fs-validator");
  ASSERT_NE(extracted, nullptr);
  EXPECT_EQ(extracted->contents, validator);
  EXPECT_FALSE(Exists(result, "/tmp/kernel_image"));
  EXPECT_TRUE(Exists(result, kPackagePath));
  EXPECT_TRUE(Exists(result, "/etc/upgrade_started"));
  EXPECT_EQ(RecordText(result, "validator-args"), "(no record)");
}

struct VerdictCase {
  std::string name;
  std::string validator;
  std::string logLine;
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class ValidatorVerdictTest : public testing::TestWithParam<VerdictCase> {};

// A validator that does not exit with 0 leaves the upgrade-started marker,
// is logged as a failure with its cause, and is never reported as success;
// the exit status stays 1 because the package was verified.
TEST_P(ValidatorVerdictTest, FailureKeepsMarkerAndIsLoggedAsSuch) {
  const VerdictCase& c = GetParam();
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, DeviceWithPackage(FiveInnerFiles(c.validator)), {kFeederPath},
                          result, error))
      << error;

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(LogLines(result), (Strings{kBanner, c.logLine}));
  EXPECT_EQ(result.shellCommands,
            Concat({StartupCommands(), InstallAndValidateCommands(), HandOffCommands()}));
  EXPECT_TRUE(Exists(result, "/etc/upgrade_started"));
  EXPECT_NE(RecordText(result, "validator-tag"), "(no record)") << "the validator ran";
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, ValidatorVerdictTest,
    testing::Values(VerdictCase{"ExitStatus2", ValidatorScript(2),
                                "<11>Firmware validation failed: exit status 2\n"},
                    VerdictCase{"ExitStatus127", ValidatorScript(127),
                                "<11>Firmware validation failed: exit status 127\n"},
                    VerdictCase{"KilledBySignal", KillingValidatorScript(),
                                "<11>Firmware validation failed: signal 9\n"}),
    CaseName());

}  // namespace
}  // namespace qv::upgrader::e2e
