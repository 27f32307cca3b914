// A package that makes the reader run out of memory: 200,000 inner files,
// all empty but the validator and the last (25.6 MB of inner headers, one
// record each), read
// by the built upgrader in the device sandbox under an address-space limit.
// The reader must fail with "Out of memory", and the run still end in the
// hand-off with the package left in place. The same package installs when
// memory suffices, so the limit is the only cause.
//
// The limit is set on a host build of the program (64-bit, dynamically
// linked, not sanitized); see docs/robustness.md for how it was chosen.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostile/hostile_device.h"
#include "testsupport/package_bytes.h"
#include "testsupport/scoped_temp_dir.h"

namespace qv::hostile {
namespace {

constexpr std::size_t kInnerFiles = 200000;
// The device's figure. This 64-bit host program starts in about 6 MiB and
// needs about 40 MiB for the whole package, so 32 MiB runs out well inside
// the walk (at about 150,000 inner files) and leaves the hand-off ample room.
constexpr uint64_t kAddressSpaceLimit = 32ull << 20;

std::vector<std::string> LogLines(const sandbox::RunResult& result) {
  std::vector<std::string> lines;
  for (const sandbox::SyslogRecord& record : result.syslog) {
    lines.push_back("<" + std::to_string(record.priority & 7) + ">" + record.message);
  }
  return lines;
}

class MemoryLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    // Position 2 is the validator, so that a run that gets to it succeeds.
    std::vector<std::string> payloads(kInnerFiles);
    payloads[2] = "#!/bin/sh\nexit 0\n";
    payloads.back() = "the last inner file";
    const std::string bytes = testsupport::BuildPackageBytes(payloads);
    packageSize = bytes.size();
    ASSERT_TRUE(testsupport::WriteFileBytes(dir.File("package"), bytes));
    layout = DeviceWithPackage("");
    layout.entries.back() = sandbox::DeviceEntry::HostFile(kPackagePath, dir.File("package"), 0644);
    layout.timeoutSeconds = 120;
  }

  testsupport::ScopedTempDir dir;
  std::size_t packageSize = 0;
  sandbox::DeviceLayout layout;
};

TEST_F(MemoryLimitTest, ManySmallInnerFilesUnderALimitEndInTheHandOff) {
  sandbox::ProgramRun run = UpgraderRun(true);
  run.addressSpaceLimitBytes = kAddressSpaceLimit;
  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(sandbox::RunProgram(layout, run, result, error)) << error;

  ASSERT_TRUE(result.exited) << "ended by signal " << result.termSignal << ": "
                             << result.standardError;
  EXPECT_EQ(result.exitStatus, 0);
  const std::vector<std::string> log = LogLines(result);
  ASSERT_EQ(log.size(), 2u) << testing::PrintToString(log);
  const std::string prefix = "<3>Unable to parse file: Out of memory after ";
  ASSERT_EQ(log[1].compare(0, prefix.size(), prefix), 0) << log[1];
  const std::size_t accepted = std::stoul(log[1].substr(prefix.size()));
  EXPECT_EQ(log[1], prefix + std::to_string(accepted) + " inner files\n");
  EXPECT_LT(accepted, kInnerFiles);
  EXPECT_GT(accepted, kInnerFiles / 10) << "the limit leaves room for many records";

  EXPECT_EQ(result.pkillCalls.back(), (std::vector<std::string>{"-9", "feeder"}));
  EXPECT_EQ(result.watchdogCalls,
            (std::vector<std::vector<std::string>>{{"/dev/watchdog", "-T", "5"}}));
  EXPECT_EQ(result.Find(kFeederPath), nullptr);
  const sandbox::FileState* package = result.Find(kPackagePath);
  ASSERT_NE(package, nullptr) << "the package stays";
  EXPECT_EQ(package->size, packageSize);
  EXPECT_NE(result.Find("/etc/upgrade_started"), nullptr);
  std::printf(
      "[ figures  ] %zu-byte package, limit %llu bytes: out of memory after %zu inner "
      "files\n",
      packageSize, static_cast<unsigned long long>(kAddressSpaceLimit), accepted);
}

TEST_F(MemoryLimitTest, TheSamePackageInstallsWithoutTheLimit) {
  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(layout, true, result, error)) << error;
  ASSERT_TRUE(result.exited) << result.standardError;
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(LogLines(result).back(), "<7>Successfully upgraded firmware\n");
  EXPECT_EQ(result.watchdogCalls.size(), 1u);
}

}  // namespace
}  // namespace qv::hostile
