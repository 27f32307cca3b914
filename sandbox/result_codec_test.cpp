// The outcome and init-report codecs on whole, cut and damaged bytes.
#include "sandbox/result_codec.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace qv::sandbox {
namespace {

// Picks values that a careless encoding would lose: an embedded NUL, empty strings inside lists,
// negative numbers and a count wider than 32 bits. The round trip compares them field by field,
// and the cut test uses the same result so that its prefixes end inside many kinds of field.
RunResult FullResult() {
  RunResult result;
  result.exited = true;
  result.exitStatus = 1;
  // The explicit length of 7 keeps the NUL and the "put" after it; built from the bare literal,
  // the string would end at "out".
  result.standardOutput = std::string("out\0put", 7);
  result.standardError = "err";
  // The empty second command checks that a zero-length entry still counts as an entry.
  result.shellCommands = {"touch /etc/upgrade_started", ""};
  // The second record has priority -1 and no identity, the form ParseSyslogDatagram gives to a
  // datagram without a readable "<N>".
  result.syslog = {{3, "upgrader", "Upg: V0.0.1: Beginning upgrade\n"}, {-1, "", "raw"}};
  result.pkillCalls = {{"pkill", "-SIGINT", "service-manager"}};
  result.watchdogCalls = {{"watchdog", "/dev/watchdog", "-T", "5"}};
  result.records = {{"validator-args", "/tmp/kernel_image\n"}};
  // Above 4294967295, so a codec that kept only 32 bits would change it.
  result.rootFreeBytesAfter = 123456789012ull;
  FileState file;
  file.path = "/etc/upgrade_started";
  file.type = EntryType::File;
  file.mode = 0644;
  file.uid = 1000;
  file.gid = 1001;
  // A time before 1970: the sign has to survive the trip.
  file.modificationTime = -5;
  FileState link;
  link.path = "/tmp/l";
  link.type = EntryType::Symlink;
  link.linkTarget = "/tmp/t";
  result.finalTree = {file, link};
  result.finalMounts = {{"/tmp/ramdisk", "tmpfs", "rw,size=30720k"}};
  return result;
}

TEST(ResultCodecTest, OutcomeSurvivesTheRoundTrip) {
  const RunResult sent = FullResult();
  bool started = false;
  std::string error;
  RunResult received;
  ASSERT_TRUE(DecodeOutcome(EncodeOutcome(true, "", sent), started, error, received));
  EXPECT_TRUE(started);
  EXPECT_EQ(received.exitStatus, 1);
  EXPECT_EQ(received.standardOutput, sent.standardOutput);
  EXPECT_EQ(received.shellCommands, sent.shellCommands);
  // Sizes are asserted, not just expected, because the lines after them index into the vector.
  ASSERT_EQ(received.syslog.size(), 2u);
  EXPECT_EQ(received.syslog[0].priority, 3);
  EXPECT_EQ(received.syslog[1].priority, -1);
  EXPECT_EQ(received.pkillCalls, sent.pkillCalls);
  EXPECT_EQ(received.watchdogCalls, sent.watchdogCalls);
  EXPECT_EQ(received.records, sent.records);
  EXPECT_EQ(received.rootFreeBytesAfter, sent.rootFreeBytesAfter);
  ASSERT_EQ(received.finalTree.size(), 2u);
  EXPECT_EQ(received.finalTree[0].modificationTime, -5);
  EXPECT_EQ(received.finalTree[0].uid, 1000u);
  EXPECT_EQ(received.finalTree[0].gid, 1001u);
  EXPECT_EQ(received.finalTree[1].type, EntryType::Symlink);
  EXPECT_EQ(received.finalTree[1].linkTarget, "/tmp/t");
  ASSERT_EQ(received.finalMounts.size(), 1u);
  EXPECT_EQ(received.finalMounts[0].options, "rw,size=30720k");

  // Decodes into the variables the first outcome filled, so `started` must be reset from true to
  // false and the empty `error` replaced.
  ASSERT_TRUE(
      DecodeOutcome(EncodeOutcome(false, "no device", RunResult{}), started, error, received));
  EXPECT_FALSE(started);
  EXPECT_EQ(error, "no device");
}

// A sandbox process that died while writing leaves a prefix of its outcome.
TEST(ResultCodecTest, EveryCutOutcomeAndATrailingByteAreRefused) {
  const std::string bytes = EncodeOutcome(true, "", FullResult());
  // Runs from the empty string to one byte short of the whole, so each proper prefix is tried.
  for (size_t length = 0; length < bytes.size(); ++length) {
    bool started = false;
    std::string error;
    RunResult result;
    EXPECT_FALSE(DecodeOutcome(bytes.substr(0, length), started, error, result)) << length;
  }
  bool started = false;
  std::string error;
  RunResult result;
  // A whole outcome with one byte too many: decoding must account for the input to its end, not
  // just find enough of it.
  EXPECT_FALSE(DecodeOutcome(bytes + "x", started, error, result));
}

// Counts and lengths beyond the bytes that follow them are refused before
// anything is allocated for them; an entry type outside the enum likewise.
TEST(ResultCodecTest, DamagedCountsAndTypesAreRefused) {
  // Strings and lists other than the tree stay at their defaults. The fixed offsets below depend
  // on that: a non-empty error, for instance, would shift the fields after it.
  RunResult one;
  FileState file;
  file.path = "/f";
  one.finalTree = {file};
  const std::string bytes = EncodeOutcome(true, "", one);
  // The outcome starts with started (8 bytes) and the error's length (8).
  const struct {
    const char* name;
    size_t offset;
    unsigned char value;
  } cases[] = {
      {"error length", 8, 0xff},
      {"error length high byte", 15, 0x01},
      {"stdout length", 49, 0xff},
      {"shell command count", 65, 0xff},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one damaged byte is tested at a time.
    std::string damaged = bytes;
    damaged[c.offset] = static_cast<char>(c.value);
    bool started = false;
    std::string error;
    RunResult result;
    EXPECT_FALSE(DecodeOutcome(damaged, started, error, result)) << c.name;
  }
  // The entry's type follows its path: find the path and damage the type.
  const size_t path = bytes.find("/f");
  // Without this stop, npos + 2 would wrap round to 1 and the damage would land in the started
  // field instead of the type.
  ASSERT_NE(path, std::string::npos);
  std::string damaged = bytes;
  // "/f" is two bytes long, so path + 2 is the first byte after it.
  damaged[path + 2] = 4;
  bool started = false;
  std::string error;
  RunResult result;
  EXPECT_FALSE(DecodeOutcome(damaged, started, error, result));
}

TEST(ResultCodecTest, InitReports) {
  // The exit status sits in the second byte: 3 << 8 is 768. A bare signal number, as in the
  // "killed" case, is the status of a process ended by that signal.
  const int exited3 = 3 << 8;  // as waitpid reports exit(3)
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
    bool failed;
    std::string error;
    int waitStatus;
  } cases[] = {
      {"status", EncodeInitStatus(exited3), true, false, "", exited3},
      {"killed", EncodeInitStatus(SIGKILL), true, false, "", SIGKILL},
      {"failure", EncodeInitFailure("Couldn't mount /proc"), true, true, "Couldn't mount /proc", 0},
      {"failure without text", "E", true, true, "", 0},
      {"empty", "", false, false, "", 0},
      {"status cut short", EncodeInitStatus(exited3).substr(0, 4), false, false, "", 0},
      {"status too long", EncodeInitStatus(exited3) + "x", false, false, "", 0},
      {"other tag", "X1234", false, false, "", 0},
  };
  for (const auto& c : cases) {
    InitReport report;
    // A marker no case expects from a successful decode: still finding -7 after a refusal shows
    // that the report was left alone, while an accepted failure must set it to 0.
    report.waitStatus = -7;
    EXPECT_EQ(DecodeInitReport(c.bytes, report), c.ok) << c.name;
    EXPECT_EQ(report.failed, c.failed) << c.name;
    EXPECT_EQ(report.error, c.error) << c.name;
    EXPECT_EQ(report.waitStatus, c.ok ? c.waitStatus : -7) << c.name;
  }
  InitReport report;
  // Reads the decoded status through the wait macros, as a caller would, rather than comparing raw
  // integers.
  ASSERT_TRUE(DecodeInitReport(EncodeInitStatus(exited3), report));
  EXPECT_TRUE(WIFEXITED(report.waitStatus));
  EXPECT_EQ(WEXITSTATUS(report.waitStatus), 3);
}

}  // namespace
}  // namespace qv::sandbox
