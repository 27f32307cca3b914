// End-to-end runs of the built upgrader in the device sandbox: how the
// package is found in the RAM disk, and which RAM disk it is taken from
// (testsupport/ramdisk_e2e_cases.h).
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/e2e_device.h"
#include "testsupport/ramdisk_e2e_cases.h"

namespace qv::upgrader::e2e {
namespace {

using sandbox::DeviceEntry;
using sandbox::DeviceLayout;
using sandbox::RunResult;
using Strings = std::vector<std::string>;

const sandbox::UpgraderProgram kUpgrader = {QV_UPGRADER_PATH, ""};

std::string ValidPackage() { return BuildPackage(FiveInnerFiles(ValidatorScript(0))); }

struct DiscoveryCase {
  std::string name;
  std::vector<DeviceEntry> entries;
  bool ramdiskPresent;
  std::string outcomeLine;  // the log line after the banner
  int exitStatus;
};
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

std::vector<DiscoveryCase> DiscoveryCases() {
  const std::string package = ValidPackage();
  return {
      {"NoNameBeginsWithUd",
       {DeviceEntry::File("/tmp/ramdisk/UD1", package),
        DeviceEntry::File("/tmp/ramdisk/xud", package),
        DeviceEntry::File("/tmp/ramdisk/uD2", package),
        DeviceEntry::File("/tmp/ramdisk/Ud3", package)},
       true,
       "<11>Unable to locate upgrade file\n",
       0},
      {"EntryNamedExactlyUd",
       {DeviceEntry::File("/tmp/ramdisk/ud", "too short\n")},
       true,
       "<11>Unable to parse file: Unable to read header bytes\n",
       0},
      {"DirectoryMatchesToo",
       {DeviceEntry::Directory("/tmp/ramdisk/udfs")},
       true,
       "<11>Unable to parse file: Unable to read header bytes\n",
       0},
      {"SymbolicLinkMatchesToo",
       {DeviceEntry::File("/data/package", package),
        DeviceEntry::Symlink("/tmp/ramdisk/udlink", "/data/package")},
       true,
       "<15>Successfully upgraded firmware\n",
       1},
      // "/tmp/ramdisk//" and 17 characters make 31: the whole name fits.
      {"SeventeenCharacterNameFitsWhole",
       {DeviceEntry::File("/tmp/ramdisk/udabcdefghijklmno", package)},
       true,
       "<15>Successfully upgraded firmware\n",
       1},
      // Two more characters and the path is cut after its 31st: the package
      // stage then works on a path that names nothing.
      {"LongerNameIsCutTo31Characters",
       {DeviceEntry::File("/tmp/ramdisk/udabcdefghijklmnopqrst", package)},
       true,
       "<11>Unable to parse file: Couldn't open file /tmp/ramdisk//udabcdefghijklmno: error: No "
       "such file or directory\n",
       0},
      {"MissingRamDisk", {}, false, "<11>Unable to locate upgrade file\n", 0},
  };
}

class DiscoveryTest : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryTest, FindsFirstEntryBeginningWithUd) {
  const DiscoveryCase& c = GetParam();
  DeviceLayout layout = BaseDevice();
  layout.entries.insert(layout.entries.end(), c.entries.begin(), c.entries.end());
  if (!c.ramdiskPresent) {
    layout.ramdiskMounted = false;
    layout.ramdiskPresent = false;
  }
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;

  EXPECT_EQ(LogLines(result), (Strings{kBanner, c.outcomeLine}));
  EXPECT_EQ(result.exitStatus, c.exitStatus);
}

INSTANTIATE_TEST_SUITE_P(RamDiskEntries, DiscoveryTest, testing::ValuesIn(DiscoveryCases()),
                         CaseName());

// Of two candidates, the one the directory listing yields first is taken
// and the other is not touched. The listing order (not sorted, and on tmpfs
// not necessarily creation order) is read inside the device before the run.
// Both packages hold three inner files, so the run stops after extracting
// position 2, whose bytes tell which package it came from.
TEST(DiscoveryTest, FirstListedOfTwoCandidatesIsUsed) {
  DeviceLayout layout = BaseDevice();
  const std::string validatorA = ValidatorScript(0, "A");
  const std::string validatorB = ValidatorScript(0, "B");
  layout.entries.push_back(DeviceEntry::File(
      "/tmp/ramdisk/ud-a", BuildPackage(Payloads{{"zero A\n", "one A\n", validatorA}})));
  layout.entries.push_back(DeviceEntry::File(
      "/tmp/ramdisk/ud-b", BuildPackage(Payloads{{"zero B\n", "one B\n", validatorB}})));
  const std::string listing = std::string(sandbox::RecordDirectory()) + "/listing";
  // find lists entries as the directory yields them.
  layout.backgroundCommands.push_back("find /tmp/ramdisk/ > " + listing + ".part && mv " + listing +
                                      ".part " + listing);
  layout.backgroundReadyFiles.push_back(listing);
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;

  std::istringstream names(RecordText(result, "listing"));
  std::string firstCandidate;
  for (std::string path; std::getline(names, path);) {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name == "ud-a" || name == "ud-b") {
      firstCandidate = name;
      break;
    }
  }
  ASSERT_FALSE(firstCandidate.empty()) << "listing:\n" << RecordText(result, "listing");

  const sandbox::FileState* validator = result.Find("/tmp/fs-validator");
  ASSERT_NE(validator, nullptr);
  EXPECT_EQ(validator->contents, firstCandidate == "ud-a" ? validatorA : validatorB)
      << "first listed: " << firstCandidate;
  EXPECT_EQ(LogLines(result), (Strings{kBanner, "<15>Unable to extract files: Invalid offset\n"}));
  EXPECT_TRUE(Exists(result, "/tmp/ramdisk/ud-a"));
  EXPECT_TRUE(Exists(result, "/tmp/ramdisk/ud-b"));
  const std::string& out = result.standardOutput;
  const auto firstParse = out.find("Upgrade file size");
  ASSERT_NE(firstParse, std::string::npos) << out;
  EXPECT_EQ(out.find("Upgrade file size", firstParse + 1), std::string::npos)
      << "only one package is read:\n"
      << out;
}

class RamDiskTest : public testing::TestWithParam<RamDiskCase> {};

TEST_P(RamDiskTest, OnlyTheProgramsOwnIsUsed) {
  const RamDiskCase& c = GetParam();
  std::string package;
  const DeviceLayout layout = RamDiskCaseDevice(c, BuildPackage, package);
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;
  ExpectRamDiskCase(c, package, result);
}

INSTANTIATE_TEST_SUITE_P(Delivered, RamDiskTest, testing::ValuesIn(RamDiskCases(false)),
                         CaseName());

}  // namespace
}  // namespace qv::upgrader::e2e
