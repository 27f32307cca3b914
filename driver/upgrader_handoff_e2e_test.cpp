// End-to-end runs of the built upgrader in the device sandbox: every way a
// run can end, and the hand-off that ends each of them.
#include <gtest/gtest.h>

#include <functional>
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

struct OutcomeCase {
  std::string name;
  std::function<DeviceLayout()> device;
  Strings arguments;
  int exitStatus;
  Strings log;
  Strings commands;
  bool markerStays;
  std::function<void(const RunResult&)> moreChecks;
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

DeviceLayout WithPackage(DeviceLayout layout, const std::string& package) {
  layout.entries.push_back(DeviceEntry::File(kPackagePath, package));
  return layout;
}

std::string ValidPackage() { return BuildPackage(FiveInnerFiles(ValidatorScript(0))); }

std::vector<OutcomeCase> OutcomeCases() {
  const Strings feeder = {kFeederPath};
  return {
      {"NoFeederGiven",
       [] { return BaseDevice(); },
       {},
       0,
       {kBanner, "<11>/usr/bin/upgrader: No watchdog provided\n"},
       HandOffCommands(""),
       false,
       [](const RunResult& result) {
         EXPECT_FALSE(Exists(result, "/tmp/ramdisk/qel-wait-during-startup"));
         EXPECT_TRUE(Exists(result, kFeederPath)) << "nothing to delete without a path";
         EXPECT_EQ(result.pkillCalls.size(), 0u);
       }},
      {"CleanupEndsShort",
       [] {
         DeviceLayout layout = WithPackage(BaseDevice(), ValidPackage());
         layout.rootFreeBytes = kRequiredFreeBytes - kBlockSize;
         return layout;
       },
       feeder,
       0,
       {kBanner, "<15>Running cleanup to allow for upgrade\n",
        "<11>Unable to sufficiently cleanup the OS\n"},
       Concat({StartupCommands(), AllCleanupCommands(), HandOffCommands()}),
       true,
       [](const RunResult& result) {
         EXPECT_TRUE(Exists(result, kPackagePath));
         EXPECT_EQ(result.standardOutput.find("Upgrade file size"), std::string::npos)
             << "no package may be looked for:\n"
             << result.standardOutput;
       }},
      {"NoPackage",
       [] { return BaseDevice(); },
       feeder,
       0,
       {kBanner, "<11>Unable to locate upgrade file\n"},
       Concat({StartupCommands(), HandOffCommands()}),
       true,
       nullptr},
      {"PackageDoesNotParse",
       [] { return WithPackage(BaseDevice(), std::string(300, 'x')); },
       feeder,
       0,
       {kBanner, "<11>Unable to parse file: Unable to parse header\n"},
       Concat({StartupCommands(), HandOffCommands()}),
       true,
       [](const RunResult& result) {
         EXPECT_TRUE(Exists(result, kPackagePath));
         EXPECT_FALSE(Exists(result, "/tmp/fs-validator"));
       }},
      {"ExtractionFailsAtPosition3",
       [] {
         DeviceLayout layout = WithPackage(BaseDevice(), ValidPackage());
         // A directory there is removed; one that cannot be is not.
         DeviceEntry directory = DeviceEntry::Directory("/tmp/kernel_image");
         directory.immovable = true;
         layout.entries.push_back(directory);
         return layout;
       },
       feeder,
       1,
       {kBanner,
        "<15>Unable to extract files: Couldn't remove extraction file /tmp/kernel_image: error: "
        "Device or resource busy\n"},
       Concat({StartupCommands(), HandOffCommands()}),
       true,
       [](const RunResult& result) {
         const sandbox::FileState* validator = result.Find("/tmp/fs-validator");
         ASSERT_NE(validator, nullptr) << "position 2 stays extracted";
         EXPECT_EQ(validator->contents, ValidatorScript(0));
         EXPECT_FALSE(Exists(result, "/tmp/filesystem.db")) << "position 4 is not attempted";
         EXPECT_TRUE(Exists(result, kPackagePath));
         EXPECT_TRUE(Exists(result, "/tmp/ramdisk/qel-wait-during-startup"))
             << "the RAM disk is not re-created";
       }},
      {"ValidatorRan",
       [] { return WithPackage(BaseDevice(), ValidPackage()); },
       feeder,
       1,
       {kBanner, "<15>Successfully upgraded firmware\n"},
       Concat({StartupCommands(),
               InstallAndValidateCommands(),
               {"rm /etc/upgrade_started"},
               HandOffCommands()}),
       false,
       nullptr},
  };
}

class RunOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

TEST_P(RunOutcomeTest, ExitStatusLogAndCommands) {
  const OutcomeCase& c = GetParam();
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, c.device(), c.arguments, result, error)) << error;

  ASSERT_TRUE(result.exited) << "signal " << result.termSignal
                             << (result.timedOut ? " (timed out)" : "") << "\n"
                             << result.standardError;
  EXPECT_EQ(result.exitStatus, c.exitStatus);
  EXPECT_EQ(LogLines(result), c.log);
  EXPECT_EQ(result.shellCommands, c.commands);
  EXPECT_EQ(result.watchdogCalls, (std::vector<Strings>{{"/dev/watchdog", "-T", "5"}}));
  EXPECT_EQ(Exists(result, "/etc/upgrade_started"), c.markerStays);
  if (c.moreChecks) c.moreChecks(result);
  EXPECT_EQ(result.standardError, "");
}

INSTANTIATE_TEST_SUITE_P(EveryHandOff, RunOutcomeTest, testing::ValuesIn(OutcomeCases()),
                         CaseName());

// Put in the PATH before the device's watchdog utility: when the hand-off
// arms the watchdog, it records whether the feeder has ended (allowing it a
// second to do so) and whether its file is still there, then hands over to
// the real utility.
std::string WatchdogCheckingFeeder() {
  const std::string records = sandbox::RecordDirectory();
  return "#!/bin/sh\n"
         "pid=$(cat " +
         records +
         "/feeder-pid)\n"
         "verdict=running\n"
         "i=0\n"
         "while [ $i -lt 100 ]; do\n"
         "  state=Z\n"
         "  [ -r /proc/$pid/stat ] && read -r _ _ state _ < /proc/$pid/stat\n"
         "  case $state in Z|X) verdict=ended; break;; esac\n"
         "  sleep 0.01\n"
         "  i=$((i + 1))\n"
         "done\n"
         "echo $verdict > " +
         records +
         "/feeder-at-watchdog\n"
         "if [ -e " +
         std::string(kFeederPath) + " ]; then echo present; else echo gone; fi > " + records +
         "/feeder-file-at-watchdog\n"
         "exec /sbin/watchdog \"$@\"\n";
}

// The start-up actions stop the service manager with SIGINT and start the
// feeder, which then runs until the hand-off kills it by name and deletes
// its file, both before the watchdog is armed.
TEST(HandOffTest, StopsServiceManagerThenKillsAndDeletesFeeder) {
  DeviceLayout layout = BaseDevice();
  layout.entries.push_back(DeviceEntry::File("/usr/sbin/watchdog", WatchdogCheckingFeeder(), 0755));
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;

  EXPECT_EQ(RecordText(result, "service-manager"), "SIGINT\n");
  EXPECT_NE(RecordText(result, "feeder-pid"), "(no record)") << "the feeder was started";
  EXPECT_EQ(RecordText(result, "feeder-at-watchdog"), "ended\n");
  EXPECT_EQ(RecordText(result, "feeder-file-at-watchdog"), "gone\n");
  EXPECT_EQ(result.watchdogCalls, (std::vector<Strings>{{"/dev/watchdog", "-T", "5"}}));
  EXPECT_EQ(result.pkillCalls,
            (std::vector<Strings>{{"-SIGINT", "service-manager"}, {"-9", "feeder"}}));
  EXPECT_FALSE(Exists(result, kFeederPath));
  EXPECT_EQ(result.exitStatus, 0);
}

// Only the first argument is the feeder; the rest are ignored.
TEST(HandOffTest, ExtraArgumentsAreIgnored) {
  RunResult result;
  std::string error;
  ASSERT_TRUE(
      RunUpgrader(kUpgrader, BaseDevice(), {kFeederPath, "/tmp/other", "more"}, result, error))
      << error;
  EXPECT_EQ(result.shellCommands, Concat({StartupCommands(), HandOffCommands()}));
  EXPECT_EQ(result.exitStatus, 0);
}

struct ShortPathCase {
  std::string name;
  std::string feederPath;
  std::string killCommand;  // empty: none
  Strings killArguments;
};
void PrintTo(const ShortPathCase& c, std::ostream* os) { *os << c.name; }

class FeederPathTest : public testing::TestWithParam<ShortPathCase> {};

// The name to kill is the path without its first five characters; a path of
// five or fewer sends no kill, yet its file is still deleted.
TEST_P(FeederPathTest, KillsOnlyWhenANameIsLeft) {
  const ShortPathCase& c = GetParam();
  DeviceLayout layout = BaseDevice();
  // Not executable: starting it fails harmlessly.
  layout.entries.push_back(DeviceEntry::File(c.feederPath, "not a program\n", 0644));
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {c.feederPath}, result, error)) << error;

  EXPECT_EQ(result.shellCommands,
            Concat({StartupCommands(c.feederPath), HandOffCommands(c.killCommand)}));
  std::vector<Strings> expectedKills = {{"-SIGINT", "service-manager"}};
  if (!c.killArguments.empty()) expectedKills.push_back(c.killArguments);
  EXPECT_EQ(result.pkillCalls, expectedKills);
  EXPECT_FALSE(Exists(result, c.feederPath));
  EXPECT_EQ(result.watchdogCalls.size(), 1u);
  EXPECT_EQ(result.exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(
    ShortPaths, FeederPathTest,
    testing::Values(ShortPathCase{"FiveCharacters", "/abcd", "", {}},
                    ShortPathCase{"ThreeCharacters", "/ab", "", {}},
                    ShortPathCase{"SixCharacters", "/tmp/f", "pkill -9 'f'", {"-9", "f"}}),
    CaseName());

struct QuotedNameCase {
  std::string name;
  std::string feederName;   // may name a record to create
  std::string killCommand;  // exactly as the shell receives it
};
void PrintTo(const QuotedNameCase& c, std::ostream* os) { *os << c.name; }

class FeederNameQuotingTest : public testing::TestWithParam<QuotedNameCase> {};

std::string Canary(const std::string& file) {
  return std::string(sandbox::RecordDirectory()) + "/" + file;
}

// The feeder path begins with "#" here, so the start-up command (which runs
// the path as given) is a shell comment: any command the name holds could
// then only be run by the hand-off's kill.
TEST_P(FeederNameQuotingTest, NameReachesPkillAsOneArgument) {
  const QuotedNameCase& c = GetParam();
  const std::string feederPath = "#tmp/" + c.feederName;
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, BaseDevice(), {feederPath}, result, error)) << error;

  EXPECT_EQ(result.shellCommands,
            Concat({StartupCommands(feederPath), HandOffCommands(c.killCommand)}));
  EXPECT_EQ(result.pkillCalls,
            (std::vector<Strings>{{"-SIGINT", "service-manager"}, {"-9", c.feederName}}));
  EXPECT_EQ(RecordText(result, "canary"), "(no record)") << "the name ran a command";
  EXPECT_EQ(result.exitStatus, 0);
}

std::vector<QuotedNameCase> QuotedNameCases() {
  const std::string canary = Canary("canary");
  return {
      {"Space", "feeder one", "pkill -9 'feeder one'"},
      {"Quotes", "it's \"quoted\"", "pkill -9 'it'\\''s \"quoted\"'"},
      {"DollarAndBacktick", "$HOME`touch " + canary + "`$(touch " + canary + ")",
       "pkill -9 '$HOME`touch " + canary + "`$(touch " + canary + ")'"},
      {"Semicolon", "x;touch " + canary + ";", "pkill -9 'x;touch " + canary + ";'"},
      {"QuoteThenCommand", "x';touch " + canary + ";'",
       "pkill -9 'x'\\'';touch " + canary + ";'\\'''"},
  };
}

INSTANTIATE_TEST_SUITE_P(ShellCharacters, FeederNameQuotingTest,
                         testing::ValuesIn(QuotedNameCases()), CaseName());

}  // namespace
}  // namespace qv::upgrader::e2e
