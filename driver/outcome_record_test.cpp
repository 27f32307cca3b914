/*
 * Pins the exact text of the outcome record in both directions. The formatting tests fill
 * PackageFacts by hand, pass them through Format and compare the key order, the empty values and
 * the escapes; the last test hands formatted records, whole and damaged, to ParseOutcomeRecord.
 * Each test builds its own facts, so no state passes from one to the next, but within a test the
 * later cases build on what the earlier ones set.
 */
#include "driver/outcome_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qv::upgrader {
namespace {

// The string is built from the returned length and not from a terminator, so a length that is off
// by one, or a NUL inside the record, shows up in the comparison.
std::string Format(Outcome outcome, const char* message, const PackageFacts& facts, bool signing,
                   uint32_t attempt) {
  char text[OutcomeRecord::kMaxBytes];
  const std::size_t length =
      FormatOutcomeRecord(outcome, message, facts, signing, attempt, text, sizeof text);
  return std::string(text, length);
}

// Leaves validatorExited and verified at their defaults, so a record made from these facts alone
// has an empty validator_status.
PackageFacts Facts() {
  PackageFacts facts;
  std::strcpy(facts.package, "/tmp/ramdisk//ud-package");
  facts.sizeKnown = true;
  facts.size = 4096;
  facts.headersKnown = true;
  // Multiplying by 17 gives each byte two equal hex digits (1 becomes 11, 15 becomes 255, which is
  // ff), so the expected digest is easy to read and a byte out of place is seen.
  for (unsigned i = 0; i < 16; ++i) facts.headersMd5[i] = static_cast<unsigned char>(i * 17);
  return facts;
}

TEST(OutcomeRecordTest, KeysInTheirOrderAndEmptyWhereTheRunDidNotGet) {
  EXPECT_EQ(Format(Outcome::kNoPackage, "Unable to locate upgrade file", PackageFacts(), false, 1),
            "outcome=no-package\nmessage=Unable to locate upgrade file\npackage=\nsize=\n"
            "headers_md5=\nvalidator_status=\nattempt=1\n");
  PackageFacts facts = Facts();
  // The flag, not the status, decides whether a value is written: status 0 with the flag set gives
  // "validator_status=0", while the case above leaves it empty.
  facts.validatorExited = true;
  facts.validatorStatus = 0;
  EXPECT_EQ(Format(Outcome::kInstalled, "Successfully upgraded firmware", facts, false, 3),
            "outcome=installed\nmessage=Successfully upgraded firmware\n"
            "package=/tmp/ramdisk//ud-package\nsize=4096\n"
            "headers_md5=00112233445566778899aabbccddeeff\nvalidator_status=0\nattempt=3\n");
  // A signing build's four lines after headers_md5, empty until verified.
  EXPECT_EQ(Format(Outcome::kRefused, "x", Facts(), true, 1),
            "outcome=refused\nmessage=x\npackage=/tmp/ramdisk//ud-package\nsize=4096\n"
            "headers_md5=00112233445566778899aabbccddeeff\nsha256=\nkey_id=\n"
            "security_version=\ndevice_class=\nvalidator_status=\nattempt=1\n");
  facts.verified = true;
  // Bytes 0 to 31 show that a small byte keeps its leading zero (01, not 1) and that the high
  // digit comes first (10 for 16).
  for (unsigned i = 0; i < 32; ++i) facts.signature.sha256[i] = static_cast<unsigned char>(i);
  for (unsigned i = 0; i < 8; ++i) facts.signature.keyId[i] = static_cast<unsigned char>(0xf0 + i);
  // The largest 32-bit value; a signed conversion would print it as -1.
  facts.signature.securityVersion = 4294967295u;
  std::strcpy(facts.signature.deviceClass, "qv-test-board");
  const std::string record = Format(Outcome::kInstalled, "", facts, true, 1);
  // The text searched for starts at a line end and runs unbroken to validator_status, so it proves
  // the order of the lines as well as their values. The status is 0 because `facts` still carries
  // the validator's exit from the second case.
  EXPECT_NE(record.find("\nheaders_md5=00112233445566778899aabbccddeeff\nsha256="
                        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
                        "key_id=f0f1f2f3f4f5f6f7\nsecurity_version=4294967295\n"
                        "device_class=qv-test-board\nvalidator_status=0\n"),
            std::string::npos)
      << record;
}

TEST(OutcomeRecordTest, EveryWordOfTheOutcomes) {
  const std::pair<Outcome, const char*> words[] = {
      {Outcome::kStarted, "started"},
      {Outcome::kInstalled, "installed"},
      {Outcome::kValidatorFailed, "validator-failed"},
      {Outcome::kInstallFailed, "install-failed"},
      {Outcome::kExtractFailed, "extract-failed"},
      {Outcome::kRefused, "refused"},
      {Outcome::kNoPackage, "no-package"},
      {Outcome::kRamdiskRefused, "ramdisk-refused"},
      {Outcome::kNoSpace, "no-space"},
      {Outcome::kStopped, "stopped"},
  };
  // The loop covers just the rows above, so a new Outcome goes untested until it is given a row.
  for (const auto& [outcome, word] : words) EXPECT_STREQ(OutcomeWord(outcome), word);
}

// Control bytes, DEL and the backslash become \xNN; other bytes stay, so
// that a value is one line and reads back unambiguously.
TEST(OutcomeRecordTest, ValuesAreEscaped) {
  PackageFacts facts;
  // The backslash is followed by a letter to show that an escape is exactly two digits long: "\a"
  // becomes "\x5ca", read back as 5c and then "a". The equals sign and the two bytes above 0x7f
  // must come through as they are.
  std::strcpy(facts.package, "/tmp/ramdisk//ud\n\x7f\\a=b\xc3\xa9");
  const std::string record = Format(Outcome::kStopped, "a\tb\r\x01", facts, false, 1);
  EXPECT_NE(record.find("\nmessage=a\\x09b\\x0d\\x01\n"), std::string::npos) << record;
  EXPECT_NE(record.find("\npackage=/tmp/ramdisk//ud\\x0a\\x7f\\x5ca=b\xc3\xa9\n"),
            std::string::npos)
      << record;
}

TEST(OutcomeRecordTest, ARecordTooLongForItsRoomIsCut) {
  // "outcome=stopped" and its line end take 16 bytes, so the cut falls four bytes into the message
  // line. The result is the room that was filled, not the length the whole record would have had.
  char text[20];
  EXPECT_EQ(
      FormatOutcomeRecord(Outcome::kStopped, "long", PackageFacts(), true, 1, text, sizeof text),
      sizeof text);
}

TEST(OutcomeRecordTest, PreviousRecordsThatParseAndThoseThatDoNot) {
  PackageFacts facts = Facts();
  facts.validatorExited = true;
  PreviousRecord previous;
  // Formatted as a signing build's record, so the parser must also accept the four signature
  // lines, here with empty values.
  ASSERT_TRUE(
      ParseOutcomeRecord(Format(Outcome::kValidatorFailed, "m", facts, true, 41), previous));
  EXPECT_EQ(previous.outcome, "validator-failed");
  EXPECT_EQ(previous.package, "/tmp/ramdisk//ud-package");
  EXPECT_EQ(previous.size, "4096");
  EXPECT_EQ(previous.headersMd5, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(previous.attempt, 41u);
  // The damaged texts are made from this record. Its attempt line comes last, so cutting at
  // "attempt=" and appending replaces just that line. 4294967296 is one more than 32 bits hold and
  // would wrap to 0.
  const std::string good = Format(Outcome::kStarted, "", facts, false, 2);
  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"empty", ""},
      {"no last line end", good.substr(0, good.size() - 1)},
      {"a line without '='", good + "junk\n"},
      {"a key twice", good + "size=1\n"},
      {"a key of other characters", good + "Size=1\n"},
      {"no attempt", good.substr(0, good.find("attempt="))},
      {"attempt 0", good.substr(0, good.find("attempt=")) + "attempt=0\n"},
      {"attempt with a leading zero", good.substr(0, good.find("attempt=")) + "attempt=02\n"},
      {"attempt beyond 32 bits", good.substr(0, good.find("attempt=")) + "attempt=4294967296\n"},
      {"no package", good.substr(good.find("size="))},
  };
  // `previous` still holds the good record's values here; just the return value is checked, so
  // nothing is promised about its contents after a failed parse.
  for (const auto& c : bad) EXPECT_FALSE(ParseOutcomeRecord(c.text, previous)) << c.name;
}

}  // namespace
}  // namespace qv::upgrader
