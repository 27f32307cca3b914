// The driver called as a function inside the device sandbox, for what a run
// of the program cannot reach: no arguments at all, not even the program's
// own name (the sandbox's program runs always have a name), and memory that
// runs out at a chosen allocation.
#include "driver/upgrade_driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"
#include "testsupport/failing_allocator.h"
#include "testsupport/package_bytes.h"

namespace qv::upgrader {
namespace {

TEST(UpgradeDriverTest, NoArgumentsAtAllLogsAnEmptyNameAndHandsOff) {
  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(sandbox::RunFunction(
      sandbox::DeviceLayout(),
      [] {
        char* argv[] = {nullptr};
        return RunUpgrade(0, argv);
      },
      result, error))
      << "the device sandbox could not be set up: " << error;

  ASSERT_TRUE(result.exited) << result.standardError;
  EXPECT_EQ(result.exitStatus, 0);
  std::vector<std::string> log;
  for (const sandbox::SyslogRecord& record : result.syslog) {
    log.push_back("<" + std::to_string(record.priority) + ">" + record.message);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"<11>Upg: V0.0.1: Beginning upgrade\n",
                                           "<11>: No watchdog provided\n"}));
  EXPECT_EQ(result.shellCommands, std::vector<std::string>{"watchdog /dev/watchdog -T 5"});
  EXPECT_TRUE(result.pkillCalls.empty());
  EXPECT_EQ(result.Find("/etc/upgrade_started"), nullptr);
}

constexpr char kFeeder[] = "/tmp/feeder";
constexpr std::size_t kCountAll = ~std::size_t{0};

std::vector<std::string> LogLines(const sandbox::RunResult& result) {
  std::vector<std::string> lines;
  for (const sandbox::SyslogRecord& record : result.syslog) {
    lines.push_back("<" + std::to_string(record.priority & 7) + ">" + record.message);
  }
  return lines;
}

// A run with only `allowed` allocations granted; the allocations it made
// are written to the record "allocations".
bool RunWithAllocations(const sandbox::DeviceLayout& layout, std::size_t allowed,
                        sandbox::RunResult& result, std::string& error,
                        const RunSettings& settings = RunSettings()) {
  return sandbox::RunFunction(
      layout,
      [allowed, settings] {
        char name[] = "upgrader";
        char feeder[sizeof kFeeder];
        std::copy(kFeeder, kFeeder + sizeof kFeeder, feeder);
        char* argv[] = {name, feeder, nullptr};
        std::size_t made = 0;
        int code = 0;
        {
          testsupport::AllocationFailure failure(allowed);
          code = RunUpgrade(2, argv, settings);
          made = testsupport::AllocationCount();
        }
        std::ofstream(std::string(sandbox::RecordDirectory()) + "/allocations") << made;
        return code;
      },
      result, error);
}

// A device with a feeder that runs until it is killed and, when `package`
// is set, a package whose validator succeeds; too little space on "/" when
// `shortOfSpace`, so that the cleanup runs and falls short.
sandbox::DeviceLayout Device(bool package, bool shortOfSpace) {
  sandbox::DeviceLayout layout;
  layout.entries.push_back(
      sandbox::DeviceEntry::File(kFeeder, "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755));
  if (package) {
    layout.entries.push_back(sandbox::DeviceEntry::File(
        "/tmp/ramdisk/ud-package",
        testsupport::BuildPackageBytes({"zero", "one", "#!/bin/sh\nexit 0\n", "kernel", "db"})));
  }
  if (shortOfSpace) layout.rootFreeBytes = 1 << 20;
  return layout;
}

// Memory that runs out where a stage cannot handle it: the exception is
// caught at the top of the run, logged, and the run still ends in the
// hand-off (feeder killed and deleted, watchdog armed), with 1 once the
// package was verified and 0 before. The points are taken from a counted
// run: the first allocation (the hand-off's own kill command: nothing has
// been started, so there is nothing to kill), the one halfway through a run
// whose cleanup falls short, and the last of an installing run (after the
// validator).
TEST(UpgradeDriverTest, MemoryRunningOutInAStageEndsInTheHandOff) {
  const struct {
    const char* name;
    bool package;
    bool shortOfSpace;
    // Which allocation fails, given the count of a whole run.
    std::size_t (*failing)(std::size_t);
    int expectedCode;
    bool killSent;
  } cases[] = {
      {"first allocation", true, false, [](std::size_t) { return std::size_t{0}; }, 0, false},
      {"in the cleanup", false, true, [](std::size_t all) { return all / 2; }, 0, true},
      {"after the validator", true, false, [](std::size_t all) { return all - 1; }, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sandbox::DeviceLayout layout = Device(c.package, c.shortOfSpace);
    sandbox::RunResult counted;
    std::string error;
    ASSERT_TRUE(RunWithAllocations(layout, kCountAll, counted, error)) << error;
    const std::string* allocations = counted.Record("allocations");
    ASSERT_NE(allocations, nullptr) << counted.standardError;
    const std::size_t all = std::stoul(*allocations);
    ASSERT_GT(all, 0u);
    ASSERT_EQ(LogLines(counted).back().rfind("<3>Upgrade stopped", 0), std::string::npos);

    sandbox::RunResult result;
    ASSERT_TRUE(RunWithAllocations(layout, c.failing(all), result, error)) << error;
    ASSERT_TRUE(result.exited) << result.standardError;
    EXPECT_EQ(result.exitStatus, c.expectedCode);
    EXPECT_EQ(LogLines(result).back(), "<3>Upgrade stopped: std::bad_alloc\n");
    std::vector<std::string> handOff;
    if (c.killSent) handOff.push_back("pkill -9 'feeder'");
    handOff.push_back("watchdog /dev/watchdog -T 5");
    ASSERT_GE(result.shellCommands.size(), handOff.size());
    const std::vector<std::string> lastCommands(
        result.shellCommands.end() - static_cast<std::ptrdiff_t>(handOff.size()),
        result.shellCommands.end());
    EXPECT_EQ(lastCommands, handOff);
    EXPECT_EQ(result.watchdogCalls.size(), 1u);
    EXPECT_EQ(result.Find(kFeeder), nullptr) << "the feeder's file is deleted";
  }
}

// With an outcome record, memory running out anywhere after the record's
// own paths were made still leaves a whole record: "stopped" with the
// stop's line where a stage could not go on, else the road the run took
// (the walk reports its own "Out of memory after N inner files", and a
// failure inside the record's own reading counts the previous as none).
TEST(UpgradeDriverTest, MemoryRunningOutStillWritesTheRecord) {
  RunSettings settings;
  settings.outcomeFile = "/etc/upgrade_outcome";
  for (const bool shortOfSpace : {false, true}) {
    SCOPED_TRACE(shortOfSpace ? "short of space" : "installing");
    const sandbox::DeviceLayout layout = Device(!shortOfSpace, shortOfSpace);
    sandbox::RunResult counted;
    std::string error;
    ASSERT_TRUE(RunWithAllocations(layout, kCountAll, counted, error, settings)) << error;
    const std::string* allocations = counted.Record("allocations");
    ASSERT_NE(allocations, nullptr) << counted.standardError;
    const std::size_t all = std::stoul(*allocations);
    // The first allocations that count are the record's own paths (and the
    // system log's); from there on every run leaves a record.
    std::size_t first = 0;
    for (; first < 30; ++first) {
      sandbox::RunResult result;
      ASSERT_TRUE(RunWithAllocations(layout, first, result, error, settings)) << error;
      if (result.Find("/etc/upgrade_outcome") != nullptr) break;
    }
    ASSERT_LT(first, 30u);
    unsigned stopped = 0;
    for (std::size_t allowed = first; allowed < all; allowed += (all - first) / 7 + 1) {
      SCOPED_TRACE("allowed " + std::to_string(allowed));
      sandbox::RunResult result;
      ASSERT_TRUE(RunWithAllocations(layout, allowed, result, error, settings)) << error;
      ASSERT_TRUE(result.exited) << result.standardError;
      const sandbox::FileState* record = result.Find("/etc/upgrade_outcome");
      ASSERT_NE(record, nullptr);
      const std::string& text = record->contents;
      EXPECT_EQ(text.substr(text.size() - std::string("\nattempt=1\n").size()), "\nattempt=1\n")
          << text;
      if (text.rfind("outcome=stopped\n", 0) == 0) {
        ++stopped;
        const std::string last = LogLines(result).back();
        EXPECT_EQ(text.substr(0, text.find("\npackage=")),
                  "outcome=stopped\nmessage=" + last.substr(3, last.size() - 4))
            << text;
      } else {
        EXPECT_EQ(text.rfind(shortOfSpace ? "outcome=no-space\n" : "outcome=installed\n", 0), 0u)
            << text;
      }
    }
    EXPECT_GT(stopped, 0u);
  }
}

}  // namespace
}  // namespace qv::upgrader
