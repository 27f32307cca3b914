// The /dev/log datagrams as glibc sends them, and ones that are not.
#include "sandbox/syslog_record.h"

#include <gtest/gtest.h>

namespace qv::sandbox {
namespace {

// Refused rows expect priority -1, no identity and the whole datagram as message. In the
// "timestamp almost" row the seconds are missing, so nothing is skipped and the date becomes part
// of the identity. The NUL row gives explicit lengths, 11 for the datagram and 4 for the message,
// because a bare literal would end at the NUL.
TEST(SyslogRecordTest, ParsesWellFormedAndDamagedDatagrams) {
  const struct {
    const char* name;
    std::string datagram;
    bool ok;
    int priority;
    std::string identity;
    std::string message;
  } cases[] = {
      {"glibc form", "<11>Dec 21 01:55:49 upgrader: Upg: V0.0.1: Beginning upgrade\n", true, 11,
       "upgrader", "Upg: V0.0.1: Beginning upgrade\n"},
      {"day padded with a blank", "<15>Jan  1 00:00:00 upgrader: x", true, 15, "upgrader", "x"},
      {"no timestamp", "<3>upgrader: x", true, 3, "upgrader", "x"},
      {"no identity", "<3>Dec 21 01:55:49 message only", true, 3, "", "message only"},
      {"timestamp almost", "<3>Dec 21 01:55 upgrader: x", true, 3, "Dec 21 01:55 upgrader", "x"},
      {"message keeps its bytes", std::string("<7>id: a\0b\n", 11), true, 7, "id",
       std::string("a\0b\n", 4)},
      {"four-digit priority", "<1234>id: x", true, 1234, "id", "x"},
      {"five digits", "<12345>id: x", false, -1, "", "<12345>id: x"},
      {"empty", "", false, -1, "", ""},
      {"no opening bracket", "11>id: x", false, -1, "", "11>id: x"},
      {"no digits", "<>id: x", false, -1, "", "<>id: x"},
      {"not a number", "<1a>id: x", false, -1, "", "<1a>id: x"},
      {"unclosed", "<11", false, -1, "", "<11"},
  };
  for (const auto& c : cases) {
    SyslogRecord record;
    // Left over on purpose: rows that expect an empty identity fail unless the parser resets the
    // record first.
    record.identity = "stale";
    EXPECT_EQ(ParseSyslogDatagram(c.datagram, record), c.ok) << c.name;
    EXPECT_EQ(record.priority, c.priority) << c.name;
    EXPECT_EQ(record.identity, c.identity) << c.name;
    // Compares whole strings, so a lost trailing newline or NUL would show.
    EXPECT_EQ(record.message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace qv::sandbox
