// The real upgrader, in the device sandbox, on a few hundred hostile
// packages. The package reader run on the host on the same bytes says which
// road each run must take; the device must then show exactly that road: the
// exit status of the hand-off table, the log lines with the reader's
// message, one watchdog command, the upgrade-started marker kept unless a
// validator succeeded, and no file changed outside the documented set.
//
// The packages are split into shards, one test each, so that ctest runs
// them in parallel (each run takes over a second: the upgrader pauses 1 s).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "hostile/host_prediction.h"
#include "hostile/hostile_device.h"
#include "hostile/hostile_packages.h"

namespace qv::hostile {
namespace {

constexpr unsigned kSeed = 20240611;
constexpr unsigned kPackageCount = 300;
constexpr unsigned kShardCount = 30;

const std::vector<HostilePackage>& Packages() {
  static const std::vector<HostilePackage> packages = MakeHostilePackages(kSeed, kPackageCount);
  return packages;
}

bool Exists(const sandbox::RunResult& result, const std::string& path) {
  return result.Find(path) != nullptr;
}

std::string Contents(const sandbox::RunResult& result, const std::string& path) {
  const sandbox::FileState* state = result.Find(path);
  return state != nullptr ? state->contents : "(missing)";
}

// Log records as "<level>message", the facility left out.
std::vector<std::string> LogLines(const sandbox::RunResult& result) {
  std::vector<std::string> lines;
  for (const sandbox::SyslogRecord& record : result.syslog) {
    lines.push_back("<" + std::to_string(record.priority & 7) + ">" + record.message);
  }
  return lines;
}

bool RanInstallCommands(const sandbox::RunResult& result) {
  for (const std::string& command : result.shellCommands) {
    if (command.rfind("umount ", 0) == 0 || command.rfind("mount ", 0) == 0 ||
        command.rfind("mv ", 0) == 0 || command.rfind("/tmp/ramdisk/fs-validator", 0) == 0) {
      return true;
    }
  }
  return false;
}

class HostilePackageTest : public ::testing::TestWithParam<unsigned> {
 protected:
  // The device's tree as it stands before any upgrader step: a run without
  // a feeder argument only logs and arms the watchdog.
  static void SetUpTestSuite() {
    sandbox::RunResult result;
    std::string error;
    baselineReady = RunUpgrader(DeviceWithPackage(Packages()[0].bytes), false, result, error);
    baselineError = error;
    baseline = result.finalTree;
  }

  static bool baselineReady;
  static std::string baselineError;
  static std::vector<sandbox::FileState> baseline;
};

bool HostilePackageTest::baselineReady = false;
std::string HostilePackageTest::baselineError;
std::vector<sandbox::FileState> HostilePackageTest::baseline;

void CheckRun(const HostilePackage& package, const std::vector<sandbox::FileState>& baseline,
              unsigned& parseFailures, unsigned& extractFailures, unsigned& installs) {
  Prediction prediction;
  std::string error;
  ASSERT_TRUE(PredictOnHost(package.bytes, prediction, error)) << error;

  sandbox::RunResult result;
  ASSERT_TRUE(RunUpgrader(DeviceWithPackage(package.bytes), true, result, error))
      << "the device sandbox could not be started: " << error;
  ASSERT_TRUE(result.exited) << "ended by signal " << result.termSignal
                             << (result.timedOut ? " (timed out)" : "");

  std::vector<std::string> expectedLog = {"<3>Upg: V0.0.1: Beginning upgrade\n"};
  const bool goodValidator = prediction.AllExtracted() && prediction.extracted[0] == kGoodValidator;
  if (!prediction.parsed) {
    ++parseFailures;
    EXPECT_EQ(result.exitStatus, 0);
    expectedLog.push_back("<3>Unable to parse file: " + prediction.parseError + "\n");
  } else if (!prediction.AllExtracted()) {
    ++extractFailures;
    EXPECT_EQ(result.exitStatus, 1);
    expectedLog.push_back("<7>Unable to extract files: " + prediction.extractError + "\n");
  } else {
    ++installs;
    EXPECT_EQ(result.exitStatus, 1);
    if (goodValidator) expectedLog.push_back("<7>Successfully upgraded firmware\n");
  }
  const std::vector<std::string> log = LogLines(result);
  if (prediction.AllExtracted() && !goodValidator) {
    // Any other validator is the package's own program: its verdict is
    // its own, but one of the two outcome lines must be there.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[1] == "<7>Successfully upgraded firmware\n" ||
                log[1].rfind("<3>Firmware validation failed: ", 0) == 0)
        << log[1];
  } else {
    EXPECT_EQ(log, expectedLog);
  }

  // Every run ends in the hand-off.
  ASSERT_EQ(result.watchdogCalls.size(), 1u);
  EXPECT_EQ(result.watchdogCalls[0], (std::vector<std::string>{"/dev/watchdog", "-T", "5"}));
  EXPECT_FALSE(Exists(result, kFeederPath)) << "the hand-off deletes the feeder";

  if (!prediction.AllExtracted()) {
    // Nothing installed: the package, the RAM disk and the marker stay.
    EXPECT_FALSE(RanInstallCommands(result));
    EXPECT_TRUE(Exists(result, "/etc/upgrade_started"));
    EXPECT_EQ(Contents(result, kPackagePath), package.bytes) << "the package stays as it was";
    EXPECT_TRUE(Exists(result, "/tmp/ramdisk/qel-wait-during-startup"));
    const char* const destinations[] = {"/tmp/fs-validator", "/tmp/kernel_image",
                                        "/tmp/filesystem.db"};
    for (std::size_t i = 0; i < 3; ++i) {
      if (!prediction.parsed) {
        EXPECT_FALSE(Exists(result, destinations[i])) << destinations[i];
      } else if (i < prediction.extracted.size()) {
        EXPECT_EQ(Contents(result, destinations[i]), prediction.extracted[i]) << destinations[i];
      } else if (i > prediction.extracted.size()) {
        EXPECT_FALSE(Exists(result, destinations[i])) << destinations[i] << " after the failure";
      }
    }
  } else {
    EXPECT_FALSE(Exists(result, kPackagePath)) << "the package is deleted before installing";
    EXPECT_EQ(Contents(result, "/tmp/ramdisk/fs-validator"), prediction.extracted[0]);
    EXPECT_EQ(Contents(result, "/tmp/ramdisk/kernel_image"), prediction.extracted[1]);
    EXPECT_EQ(Contents(result, "/tmp/ramdisk/filesystem.db"), prediction.extracted[2]);
    for (const char* moved : {"/tmp/fs-validator", "/tmp/kernel_image", "/tmp/filesystem.db"}) {
      EXPECT_FALSE(Exists(result, moved)) << moved << " was moved into the RAM disk";
    }
    std::string ramDiskOptions = "(not mounted)";
    for (const sandbox::MountState& mount : result.finalMounts) {
      if (mount.mountPoint == "/tmp/ramdisk" || mount.mountPoint == "/tmp/ramdisk/") {
        ramDiskOptions = mount.fsType + " " + mount.options;
      }
    }
    EXPECT_NE(ramDiskOptions.find("tmpfs"), std::string::npos) << ramDiskOptions;
    EXPECT_NE(ramDiskOptions.find("size=30720k"), std::string::npos) << ramDiskOptions;
    const bool validated = !log.empty() && log.back() == "<7>Successfully upgraded firmware\n";
    EXPECT_EQ(Exists(result, "/etc/upgrade_started"), !validated)
        << "the marker goes exactly when the validator succeeded";
    if (goodValidator) {
      EXPECT_TRUE(validated);
    }
  }

  // A validator other than the good one is the package's program, which
  // may do what it likes; every other run must keep the rest of the tree.
  if (!prediction.AllExtracted() || goodValidator) {
    const std::vector<std::string> changes = UnexpectedChanges(baseline, result.finalTree);
    EXPECT_TRUE(changes.empty()) << ::testing::PrintToString(changes);
  }
}

// The packages take every road through the package stage, often enough
// for the device runs to mean something; the figures are printed.
TEST(HostilePackageMixTest, CoversEveryRoadThroughThePackageStage) {
  std::map<std::string, unsigned> roads;
  for (const HostilePackage& package : Packages()) {
    Prediction prediction;
    std::string error;
    ASSERT_TRUE(PredictOnHost(package.bytes, prediction, error)) << error;
    if (!prediction.parsed) {
      ++roads["parse failure: " + prediction.parseError];
    } else if (!prediction.AllExtracted()) {
      ++roads["extraction failure at position " + std::to_string(2 + prediction.extracted.size()) +
              ": " + prediction.extractError];
    } else {
      ++roads[prediction.extracted[0] == kGoodValidator ? "installed, good validator"
                                                        : "installed, other validator"];
    }
  }
  std::printf("%zu hostile packages:\n", Packages().size());
  for (const auto& [road, count] : roads) std::printf("  %4u  %s\n", count, road.c_str());

  const char* const expected[] = {
      "parse failure: Unable to read header bytes",
      "parse failure: Unable to parse header",
      "parse failure: Unable to read inner file header",
      "parse failure: Unable to parse inner header",
      "parse failure: Unable to read bytes",
      "parse failure: Header MD5 check failed",
      "extraction failure at position 2: Invalid offset",
      "extraction failure at position 3: Invalid offset",
      "extraction failure at position 4: Invalid offset",
      "installed, good validator",
  };
  for (const char* road : expected) EXPECT_GT(roads[road], 0u) << road;
}

TEST_P(HostilePackageTest, Shard) {
  ASSERT_TRUE(baselineReady) << "the device sandbox could not be started: " << baselineError;
  unsigned tried = 0, parseFailures = 0, extractFailures = 0, installs = 0;
  for (unsigned i = GetParam(); i < Packages().size(); i += kShardCount) {
    const HostilePackage& package = Packages()[i];
    SCOPED_TRACE("package " + std::to_string(i) + " " + package.name);
    CheckRun(package, baseline, parseFailures, extractFailures, installs);
    ++tried;
  }
  std::printf(
      "shard %u: %u packages tried: %u refused by the reader, %u failed extraction, "
      "%u installed\n",
      GetParam(), tried, parseFailures, extractFailures, installs);
}

INSTANTIATE_TEST_SUITE_P(Packages, HostilePackageTest, ::testing::Range(0u, kShardCount),
                         [](const ::testing::TestParamInfo<unsigned>& shard) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Shard%02u", shard.param);
                           return std::string(name);
                         });

}  // namespace
}  // namespace qv::hostile
