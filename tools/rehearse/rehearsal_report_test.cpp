// The report writer that the sandbox and the board share, and the reading
// of a board's console into its record. No device runs here: the board's
// console is a recorded one in miniature, the sandbox's run is made up.
#include "tools/rehearse/rehearsal_report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tools/rehearse/board_rehearsal.h"
#include "tools/rehearse/device_setup.h"

namespace qv::tools::rehearse {
namespace {

// Puts a space before each byte, the first included, so the result can follow a record's name
// directly: "3\n" gives " 33 0a".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    // Without the cast a negative char would shift to a negative index into the digits.
    const auto byte = static_cast<unsigned char>(c);
    hex += ' ';
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// A board console as board/init writes it, with the records of a run.
std::string BoardConsole(const std::string& mountCommand, bool withReset, bool recordsWritten) {
  // A miniature run that succeeds: the log closes with the success message and the marker line
  // below says absent. The first line is syslogd's own, there to be ignored by the reader.
  const std::string syslog =
      "Jan  1 00:00:05 (none) syslog.info syslogd started: BusyBox v1.35.0\n"
      "Jan  1 00:00:06 (none) user.err upgrader: Upg: V0.0.1: Beginning upgrade\n"
      "Jan  1 00:00:09 (none) user.debug upgrader: Successfully upgraded firmware\n";
  // The commands are separated by zero bytes, added as single characters because a literal with a
  // zero inside would be cut off there when made into a string.
  const std::string shell = std::string("touch /etc/upgrade_started") + '\0' +
                            "touch /tmp/ramdisk/qel-wait-during-startup" + '\0' +
                            "umount /tmp/ramdisk/" + '\0' + mountCommand + '\0' +
                            "watchdog /dev/watchdog -T 5" + '\0';
  std::string console =
      "[    0.000000] Booting Linux on physical CPU 0x0\n"
      "[    6.000000] board: up\n"
      "[    6.766187] board: running the upgrader: watchdog /usr/sbin/watchdog, package "
      "rehearsal, feeder /tmp/feeder\n"
      "[    6.900000] feeder: feeding /dev/watchdog\n"
      "Upgrade file size109484\n"
      "[    9.600000] validator: ran on armv6l\n"
      "[   10.370226] board: upgrader exited with status 1\n"
      "[   10.380000] board: marker /etc/upgrade_started: absent\n"
      "[   10.390000] board: ramdisk mount: tmpfs /tmp/ramdisk tmpfs rw,relatime,size=30720k 0 0\n"
      "[   10.400000] board: service-manager: SIGINT\n"
      "[   10.410000] board: ramdisk file 755 65536 kernel_image\n"
      "[   10.420000] board: ramdisk file 755 239 fs-validator\n"
      "[   10.430000] board: feeder file: absent\n";
  // The log is deliberately split at byte 40, in the middle of its first line, so the reader has
  // to join records of one name before it looks for lines.
  console += "[   10.500000] qv-record syslog" + Hex(syslog.substr(0, 40)) + "\n";
  console += "[   10.500001] qv-record syslog" + Hex(syslog.substr(40)) + "\n";
  console += "[   10.500002] qv-record stdout" + Hex("Upgrade file size109484\n") + "\n";
  console += "[   10.500003] qv-record shell" + Hex(shell) + "\n";
  // Leaving this line out imitates a board that went down while it was still reading its records
  // back.
  if (recordsWritten) console += "[   10.600000] board: records written\n";
  // The reset at 15.350000 and the exit at 10.370226 lie 4.979774 seconds apart, which the report
  // gives as 4.98 s.
  if (withReset) {
    console += "[   15.350000] softdog: Initiating system reboot\n";
  } else {
    console += "[   30.400000] board: no reset 20 s after the upgrader exited\n";
  }
  return console;
}

// Picks the lines that start at the left margin and cuts each at its first colon, so "Outcome
// (installed): Upgrade applied..." becomes "Outcome (installed)". The cut drops details that
// differ between places and keeps the order of sections.
std::vector<std::string> Headings(const std::string& report) {
  std::vector<std::string> headings;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == ' ') continue;
    headings.push_back(line.substr(0, line.find(':')));
  }
  return headings;
}

// A new stream for each report, so no alignment set by one can carry over into the next.
std::string Report(const Rehearsal& rehearsal) {
  std::ostringstream out;
  WriteReport(out, rehearsal);
  return out.str();
}

bool HasLine(const std::string& report, const std::string& line) {
  // The added "\n" lets the first line match like any other. Only whole lines count, so a text
  // that is merely part of a longer line is not found.
  return ("\n" + report).find("\n" + line + "\n") != std::string::npos;
}

TEST(BoardConsoleTest, ReadsTheRunAndTheResetOnTheBoardsClock) {
  BoardRun board;
  ReadBoardConsole(BoardConsole("mount -t tmpfs -o size=30M /tmp/ramdisk/", true, true),
                   kFeederPath, board);
  const auto& run = board.run;
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitStatus, 1);
  ASSERT_EQ(run.syslog.size(), 2u) << "syslogd's own line is left out";
  // The console says user.err: facility 1 and level 3, hence 11. The debug line below gives 1 * 8
  // + 7, or 15.
  EXPECT_EQ(run.syslog[0].priority, 1 * 8 + 3);
  EXPECT_EQ(run.syslog[0].identity, "upgrader");
  EXPECT_EQ(run.syslog[0].message, "Upg: V0.0.1: Beginning upgrade\n");
  EXPECT_EQ(run.syslog[1].priority, 1 * 8 + 7);
  EXPECT_EQ(run.standardOutput, "Upgrade file size109484\n");
  // The zero byte after the last command must not produce a sixth, empty one.
  ASSERT_EQ(run.shellCommands.size(), 5u);
  EXPECT_EQ(run.shellCommands[3], "mount -t tmpfs -o size=30M /tmp/ramdisk/");
  EXPECT_EQ(board.afterExit,
            std::vector<std::string>{"Board reset 4.98 s after the upgrader exited"});
  // Only the lines of the board's programs are kept. Those marked "board:" are facts for the
  // record, and the upgrader's own output has gone to standardOutput.
  EXPECT_EQ(board.console, (std::vector<std::string>{"feeder: feeding /dev/watchdog",
                                                     "validator: ran on armv6l"}));
  EXPECT_TRUE(board.findings.empty());
  EXPECT_NE(run.Record(kFeederRecord), nullptr);
  EXPECT_NE(run.Record(kServiceManagerRecord), nullptr);
  EXPECT_EQ(run.Find("/etc/upgrade_started"), nullptr);
  // ASSERT and not EXPECT, because the lines below dereference the result.
  ASSERT_NE(run.Find("/tmp/ramdisk/kernel_image"), nullptr);
  EXPECT_EQ(run.Find("/tmp/ramdisk/kernel_image")->size, 65536u);
  // The console writes the mode as "755", which has to be read as octal.
  EXPECT_EQ(run.Find("/tmp/ramdisk/kernel_image")->mode, 0755u);
}

// The same console without its reset and without its closing line: the first becomes a line after
// the exit, the second a finding, and neither makes the reading fail.
TEST(BoardConsoleTest, NoResetAndRecordsCutShort) {
  BoardRun board;
  ReadBoardConsole(BoardConsole("mount -t tmpfs -o size=30M /tmp/ramdisk/", false, false),
                   kFeederPath, board);
  EXPECT_EQ(board.afterExit,
            std::vector<std::string>{"No reset within 20 s after the upgrader exited"});
  ASSERT_EQ(board.findings.size(), 1u);
  EXPECT_NE(board.findings[0].find("before it had read back all of the run's records"),
            std::string::npos);
}

// The kept files come back by number: one said present with its bytes (an
// empty one too), one not said, which stays absent.
TEST(BoardConsoleTest, KeptFilesReadBack) {
  std::string console = BoardConsole("mount -t tmpfs -o size=30M /tmp/ramdisk/", true, false);
  // The number in "kept-0" is the position in the `kept` list below. Entry 1 is never mentioned,
  // which is how the board says that the file is absent.
  console += "[   10.700000] board: kept file present: kept-0\n";
  console += "[   10.700001] qv-record kept-0" + Hex("3\n") + "\n";
  // Said to be present but followed by no bytes: the file exists and is empty, which must not be
  // confused with absent.
  console += "[   10.700002] board: kept file present: kept-2\n";
  // The third value is the content before the run, where {} means there was no file; the closing
  // `true` marks a record that would be shown line by line.
  const std::vector<KeptFile> kept = {{"stored floor", "/etc/upgrade_security_version", "2\n"},
                                      {"outcome record", "/etc/upgrade_outcome", {}, true},
                                      {"other", "/var/lib/empty", {}}};
  BoardRun board;
  ReadBoardConsole(console, kFeederPath, board, kept);
  const qv::sandbox::FileState* floor = board.run.Find("/etc/upgrade_security_version");
  ASSERT_NE(floor, nullptr);
  EXPECT_EQ(floor->contents, "3\n");
  EXPECT_EQ(board.run.Find("/etc/upgrade_outcome"), nullptr);
  const qv::sandbox::FileState* empty = board.run.Find("/var/lib/empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->contents, "");
  Rehearsal rehearsal;
  rehearsal.run = board.run;
  rehearsal.kept = kept;
  const std::string report = Report(rehearsal);
  // The report shows the line end as a visible backslash and n, hence the doubled backslashes
  // here.
  EXPECT_TRUE(HasLine(report,
                      "  stored floor /etc/upgrade_security_version: \"3\\n\" (before the "
                      "run: \"2\\n\")"))
      << report;
  EXPECT_TRUE(HasLine(report,
                      "  outcome record /etc/upgrade_outcome: absent (before the run: "
                      "absent)"))
      << report;
}

// One writer: the board's report has the sandbox's sections in the same
// order, less the ones only the sandbox can tell (the file-tree comparison),
// plus the board's console.
TEST(RehearsalReportTest, SandboxAndBoardShareOneLayout) {
  BoardRun board;
  ReadBoardConsole(BoardConsole("mount -t tmpfs -o size=30M /tmp/ramdisk/", true, true),
                   kFeederPath, board);
  Rehearsal onBoard;
  onBoard.where = "the emulated ARM board";
  onBoard.setup = {"program     upgrader: ARM 32-bit, static, default build (no trusted keys)"};
  onBoard.run = board.run;
  onBoard.afterExit = board.afterExit;
  onBoard.console = board.console;

  Rehearsal inSandbox;
  inSandbox.where = "a sandboxed device";
  inSandbox.setup = onBoard.setup;
  inSandbox.run = board.run;
  // An empty record is enough to bring out the section on the file tree. The board's files then
  // count as added, but those lines are indented and Headings passes over them.
  inSandbox.before = qv::sandbox::RunResult();
  inSandbox.afterExit = {"(the device would now be reset by its hardware watchdog)"};

  const std::vector<std::string> common = {"Rehearsal",
                                           "System log",
                                           "Standard output of the upgrader",
                                           "Commands it ran, in order",
                                           "Validator",
                                           "Exit status",
                                           "The device afterwards"};
  std::vector<std::string> sandbox = common;
  sandbox.push_back("Changes to the file tree");
  sandbox.push_back("Outcome (installed)");
  std::vector<std::string> onTheBoard = common;
  // Position 5 is where "Exit status" stands in the common list, so the console section lands
  // between it and "Validator".
  onTheBoard.insert(onTheBoard.begin() + 5,
                    "The board's console during the run (its programs and kernel)");
  onTheBoard.push_back("Outcome (installed)");
  const std::string boardReport = Report(onBoard);
  EXPECT_EQ(Headings(Report(inSandbox)), sandbox);
  EXPECT_EQ(Headings(boardReport), onTheBoard) << boardReport;
  EXPECT_TRUE(HasLine(boardReport, "  Board reset 4.98 s after the upgrader exited"))
      << boardReport;
  EXPECT_TRUE(HasLine(boardReport, "Validator: exit status 0 (accepted)")) << boardReport;
  // "ERR" is padded to seven columns and followed by one space, which makes the five spaces before
  // the message.
  EXPECT_TRUE(HasLine(boardReport, "  ERR     Upg: V0.0.1: Beginning upgrade")) << boardReport;
}

// One word per road, as the outcome record has it, from the log's last
// closing message and the marker.
TEST(RehearsalReportTest, OutcomeWordOfEachRoad) {
  // One made-up run: what it logged, whether the upgrade-started marker is left in the final tree,
  // whether the program ended by itself, and the word expected from these.
  struct Road {
    std::vector<std::string> messages;
    bool markerStays;
    bool exited;
    const char* word;
  };
  // The first two roads differ in the marker alone, which shows that the success message does not
  // settle the outcome. The last one never exited, so "stopped" is due whatever its log holds.
  const Road roads[] = {
      {{"Successfully upgraded firmware\n"}, false, true, "installed"},
      {{"Successfully upgraded firmware\n"}, true, true, "validator-failed"},
      {{"Firmware validation failed: exit status 2\n"}, true, true, "validator-failed"},
      {{"Unable to install files: the RAM disk is not a tmpfs\n"}, true, true, "install-failed"},
      {{"Unable to extract files: Invalid offset\n"}, true, true, "extract-failed"},
      {{"Unable to parse file: Header MD5 check failed\n"}, true, true, "refused"},
      {{"Unable to locate upgrade file\n"}, true, true, "no-package"},
      {{"Unable to use the RAM disk /tmp/ramdisk: a symbolic link\n"},
       false,
       true,
       "ramdisk-refused"},
      {{"Running cleanup to allow for upgrade\n", "Unable to sufficiently cleanup the OS\n"},
       false,
       true,
       "no-space"},
      {{"Upgrade stopped: out of memory\n"}, true, true, "stopped"},
      {{"/usr/bin/upgrader: No watchdog provided\n"}, false, true, "stopped"},
      {{"Upg: V0.0.1: Beginning upgrade\n"}, true, false, "stopped"},
  };
  for (const Road& road : roads) {
    qv::sandbox::RunResult run;
    run.exited = road.exited;
    for (const std::string& message : road.messages) {
      qv::sandbox::SyslogRecord record;
      record.message = message;
      run.syslog.push_back(record);
    }
    // Only the path matters, since OutcomeWord asks whether the marker is there and not what it
    // contains.
    if (road.markerStays) {
      qv::sandbox::FileState marker;
      marker.path = "/etc/upgrade_started";
      run.finalTree.push_back(marker);
    }
    EXPECT_EQ(OutcomeWord(run), road.word) << road.messages.back();
    // Ties the two functions together: a word returned by OutcomeWord but missing from the list
    // fails here.
    EXPECT_NE(std::find(OutcomeWords().begin(), OutcomeWords().end(), road.word),
              OutcomeWords().end());
  }
}

// The RAM disk's mount command is recognised by what it mounts, not by its
// exact options, which may change.
TEST(RehearsalReportTest, RamDiskMountedAfreshWhateverItsOptions) {
  // The accepted commands vary in options and in the closing slash. The refused ones each miss one
  // condition: "umount" does not begin with "mount ", and /tmp/other/ is another mount point.
  struct Case {
    const char* command;
    bool ramDiskMount;
  } const cases[] = {
      {"mount -t tmpfs -o size=30M /tmp/ramdisk/", true},
      {"mount -t tmpfs -o size=30M,mode=0755 /tmp/ramdisk/", true},
      {"mount /tmp/ramdisk", true},
      {"umount /tmp/ramdisk/", false},
      {"mount -t tmpfs -o size=30M /tmp/other/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRamDiskMount(c.command), c.ramDiskMount) << c.command;
  }
  // The same rule followed through the whole path, from console to report: the recorded commands
  // touch the wait marker and then mount, and the board does not list that file afterwards, so the
  // report must call it lost.
  for (const char* mount : {"mount -t tmpfs -o size=30M /tmp/ramdisk/",
                            "mount -t tmpfs -o size=30M,mode=0755 /tmp/ramdisk/"}) {
    BoardRun board;
    ReadBoardConsole(BoardConsole(mount, true, true), kFeederPath, board);
    Rehearsal rehearsal;
    rehearsal.where = "the emulated ARM board";
    rehearsal.run = board.run;
    EXPECT_TRUE(HasLine(Report(rehearsal),
                        "  /tmp/ramdisk/qel-wait-during-startup: created by the run, then lost "
                        "when the RAM disk was mounted afresh"))
        << mount;
  }
}

// A RAM disk the program refused stops the run before anything is touched.
TEST(RehearsalReportTest, RefusedRamDiskIsTheOutcome) {
  qv::sandbox::RunResult run;
  run.exited = true;
  run.exitStatus = 0;
  // The detail after the prefix is quoted without its line end, so the sentence closes neatly with
  // "(owned by uid 1000)".
  run.syslog = {{11, "upgrader", "Upg: V0.0.1: Beginning upgrade\n"},
                {11, "upgrader", "Unable to use the RAM disk /tmp/ramdisk: owned by uid 1000\n"}};
  // Also holds the order of the checks in DescribeOutcome: were the shorter RAM disk prefix tried
  // first, the answer would be "Stopped: the RAM disk was refused" instead.
  EXPECT_EQ(DescribeOutcome(run),
            "Stopped at once: the RAM disk /tmp/ramdisk is not the program's own (owned by uid "
            "1000), so nothing was touched.");
}

}  // namespace
}  // namespace qv::tools::rehearse
