// The record format of the stand-ins: whole files, and files damaged or cut
// short by a device that wrote into them.
#include "sandbox/record_log.h"

#include <gtest/gtest.h>

namespace qv::sandbox {
namespace {

using Strings = std::vector<std::string>;

// The payloads hold the format's own delimiters, a colon, a newline and a NUL, which survive
// because the decoder goes by length and does not search for the end. The empty argument checks
// that DecodeArguments keeps an element between two adjacent NULs.
TEST(RecordLogTest, RecordsAndArgumentsRoundTrip) {
  const Strings arguments = {"pkill", "-9", "", "feeder"};
  const std::string bytes = EncodeRecord("touch /etc/upgrade_started") + EncodeRecord("") +
                            EncodeRecord(EncodeArguments(arguments)) +
                            EncodeRecord(std::string("a\nb\0c:", 6));
  Strings payloads;
  ASSERT_TRUE(DecodeRecords(bytes, payloads));
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_EQ(payloads[0], "touch /etc/upgrade_started");
  EXPECT_EQ(payloads[1], "");
  EXPECT_EQ(DecodeArguments(payloads[2]), arguments);
  EXPECT_EQ(payloads[3], std::string("a\nb\0c:", 6));
  EXPECT_TRUE(DecodeArguments("").empty());
}

TEST(RecordLogTest, DamagedFilesAreRefusedWithTheRecordsBeforeTheDamage) {
  const std::string good = EncodeRecord("first");
  // The 13-digit length has the value 1 and a matching payload, so the limit on digits alone
  // refuses it. 99999999999 has 11 digits and passes that limit, then fails against the bytes
  // left.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no colon", good + "5first\n"},
      {"empty length", good + ":x\n"},
      {"length not decimal", good + "0x1:a\n"},
      {"signed length", good + "+1:a\n"},
      {"length of 13 digits", good + "0000000000001:a\n"},
      {"payload cut short", good + "9:abc\n"},
      {"newline missing at the end", good + "3:abc"},
      {"other byte after the payload", good + "3:abcX"},
      {"length past the end", good + "99999999999:a\n"},
  };
  for (const auto& c : cases) {
    Strings payloads;
    EXPECT_FALSE(DecodeRecords(c.bytes, payloads)) << c.name;
    EXPECT_EQ(payloads, Strings{"first"}) << c.name;
  }
  // A file cut anywhere inside its last record.
  const std::string two = good + EncodeRecord("second");
  // Starts one byte into the second record, because a cut exactly after the first leaves a valid
  // file. With records of 8 and 9 bytes, the lengths run from 9 to 16.
  for (size_t length = good.size() + 1; length < two.size(); ++length) {
    Strings payloads;
    EXPECT_FALSE(DecodeRecords(two.substr(0, length), payloads)) << length;
    EXPECT_EQ(payloads, Strings{"first"}) << length;
  }
}

}  // namespace
}  // namespace qv::sandbox
