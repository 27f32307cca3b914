// The power-cut campaign's choices and readings that need no board: the cut
// points, the outcome record's wholeness, the options, and the card that a
// replay makes afresh.
#include "tools/rehearse/power_cuts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "device/device_layout.h"
#include "fileutil/descriptor_io.h"
#include "testsupport/scoped_temp_dir.h"

namespace qv::tools::rehearse {
namespace {

TEST(PowerCutsTest, CutPointsAreDenserOverTheValidatorAndTheProgramsOwnWork) {
  const Spans validator = {{600, 700}};
  const Spans own = {{100, 110}, {900, 910}};
  const std::vector<uint64_t> points = ChooseCutPoints(0, 1000, validator, own, 9);
  ASSERT_EQ(points.size(), 9u);
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
  const auto within = [&points](const Spans& spans) {
    return std::count_if(points.begin(), points.end(), [&spans](uint64_t p) {
      return std::any_of(spans.begin(), spans.end(),
                         [p](const auto& s) { return p >= s.first && p < s.second; });
    });
  };
  // A third in the validator's 10 %, a third in the own work's 2 %.
  EXPECT_GE(within(validator), 3);
  EXPECT_GE(within(own), 3);
  for (uint64_t point : points) EXPECT_LT(point, 1000u);
}

TEST(PowerCutsTest, CutPointsWithoutMarksAreEvenAndRepeatsGo) {
  EXPECT_EQ(ChooseCutPoints(0, 100, {}, {}, 4), (std::vector<uint64_t>{12, 37, 62, 87}));
  // More cuts than instructions: each point once.
  EXPECT_EQ(ChooseCutPoints(10, 12, {}, {}, 8), (std::vector<uint64_t>{10, 11}));
  EXPECT_TRUE(ChooseCutPoints(5, 5, {}, {}, 3).empty());
}

TEST(PowerCutsTest, WholeOutcomeRecords) {
  struct Case {
    const char* kept;  // as start-up reports the file
    bool whole;
  };
  const Case cases[] = {
      {"present\noutcome=installed\nmessage=Successfully upgraded firmware\nattempt=1\n", true},
      {"present\noutcome=started\nmessage=\nvalidator_status=\nattempt=12\n", true},
      {"absent\n", false},
      {"present\n", false},                                           // empty
      {"present\noutcome=installed\nattempt=1", false},               // cut short
      {"present\noutcome=installed\nmessage=Succ", false},            // no attempt
      {"present\noutcome=finished\nattempt=1\n", false},              // no such outcome
      {"present\nmessage=x\noutcome=installed\nattempt=1\n", false},  // outcome not first
      {"present\noutcome=installed\nattempt=\n", false},
      {"present\noutcome=installed\nattempt=1\nattempt=2\n", false},
      {"present\noutcome=installed\ngarbage\nattempt=1\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WholeOutcomeRecord(c.kept), c.whole) << c.kept;
  EXPECT_EQ(RecordValue("present\noutcome=started\nattempt=3\n", "attempt"), "3");
  EXPECT_EQ(RecordValue("absent\n", "outcome"), "");
}

TEST(PowerCutsTest, Options) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      {{"--board", "--power-cuts", "8", "--check", "check"}, ""},
      {{"--board", "--power-cut-at", "3250603113"}, ""},
      {{"--power-cuts", "8"}, "--power-cuts and --power-cut-at need --board"},
      {{"--board", "--power-cuts", "8", "--power-cut-at", "1"}, "choose one"},
      {{"--board", "--check", "check"}, "--check applies to a power-cut campaign"},
      {{"--board", "--power-cuts", "0"}, "--power-cuts: must be at least 1"},
      {{"--board", "--power-cuts", "4", "--jobs", "0"}, "--jobs: must be at least 1"},
  };
  for (const Case& c : cases) {
    RehearsalOptions options;
    std::string error;
    const bool parsed = ParseRehearsalOptions(c.arguments, options, error);
    EXPECT_EQ(parsed, c.error.empty()) << error;
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  RehearsalOptions options;
  std::string error;
  ASSERT_TRUE(ParseRehearsalOptions({"--board", "--power-cuts", "8", "--check", "c", "--jobs", "3"},
                                    options, error));
  EXPECT_EQ(options.powerCuts, 8u);
  EXPECT_EQ(options.checkScript, "c");
  EXPECT_EQ(options.jobs, 3u);
}

// The uncut run's marks, as a campaign's start-up and recording shell make
// them, name what ran at each instruction: the upgrader's own work by the
// stage between its commands.
TEST(PowerCutsTest, WhatRanAtACutPoint) {
  namespace layout = qv::upgrader::layout;
  std::vector<RunMark> marks;
  uint64_t at = 100;
  const auto add = [&marks, &at](const std::string& label) { marks.push_back({at += 100, label}); };
  const auto command = [&add](const std::string& line) {
    add("command " + line);
    add("end command " + line);
  };
  command("command -v watchdog");  // the start-up's own
  add("upgrader start");
  for (const char* line : {layout::kTouchUpgradeStartedCommand, layout::kTouchStartupWaitCommand,
                           layout::kStopServiceManagerCommand, "/tmp/feeder &"}) {
    command(line);
  }
  for (const char* line : layout::kInstallCommands) command(line);
  command(layout::kValidatorCommand);
  for (const char* line :
       {layout::kRemoveUpgradeStartedCommand, "pkill -9 'feeder'", layout::kArmWatchdogCommand}) {
    command(line);
  }
  add("upgrader exit");
  // Each mark's index: a cut between it and the next sees what it began.
  const std::map<std::size_t, std::string> running = {
      {0, "command: command -v watchdog"},
      {1, "start-up"},
      {2, "upgrader: start"},
      {3, std::string("command: ") + layout::kTouchUpgradeStartedCommand},
      {4, "upgrader: start-up actions"},
      {8, "upgrader: start-up actions"},
      {10, "upgrader: space, package check, extraction"},
      {12, "upgrader: fresh RAM disk"},
      {14, "upgrader: moves"},
      {18, "upgrader: moves"},
      {20, "upgrader: install check"},
      {21, "validator"},
      {22, "upgrader: verdict and floor"},
      {24, "upgrader: outcome record"},
      {26, "upgrader: hand-off"},
      {28, "upgrader: hand-off"},
      {29, "hand-off (upgrader exited)"},
  };
  ASSERT_EQ(marks.size(), 30u);
  EXPECT_EQ(RunningAt(marks, 150), "start-up");
  for (const auto& [index, what] : running) {
    EXPECT_EQ(RunningAt(marks, marks[index].at + 50), what) << marks[index].label;
    EXPECT_EQ(RunningAt(marks, marks[index].at), what) << "at " << marks[index].label;
  }
}

// A replay makes its card afresh: the same files must give the same bytes
// whenever and however long after the campaign's card the files were
// staged (their times on the build machine differ).
TEST(PowerCutsTest, CardsOfTheSameFilesAreTheSameBytes) {
  qv::testsupport::ScopedTempDir directory;
  ASSERT_FALSE(directory.Path().empty());
  const std::string staging = directory.File("root");
  BoardCard card(staging);
  std::string error;
  ASSERT_TRUE(card.AddDirectory("", 0755, error) && card.AddDirectory("etc", 0755, error) &&
              card.AddFile("etc/fstab", "tmpfs /tmp/ramdisk tmpfs mode=0755 0 0\n", 0644, error) &&
              card.AddFile("init", "#!/bin/sh\n", 0755, error))
      << error;
  const std::string first = directory.File("first.img");
  const std::string second = directory.File("second.img");
  ASSERT_TRUE(card.MakeImage(first, error)) << error;
  // Staged an hour earlier, read at another moment.
  const struct timespec earlier[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const char* path : {"", "/etc", "/etc/fstab", "/init"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (staging + path).c_str(), earlier, 0), 0) << path;
  }
  ASSERT_TRUE(card.MakeImage(second, error)) << error;
  std::string a;
  std::string b;
  ASSERT_TRUE(upgrader::utils::ReadFileBytes(first, a) &&
              upgrader::utils::ReadFileBytes(second, b));
  ASSERT_EQ(a.size(), b.size());
  EXPECT_TRUE(a == b) << "the two cards differ";
}

}  // namespace
}  // namespace qv::tools::rehearse
