/*
 * Checks the number parsers, the option parser and the name matcher directly, mostly through
 * tables of inputs with their expected results. Output variables are often filled with a marker
 * beforehand, so that a failing call which writes to them is noticed. Error texts are compared
 * whole for the option parser and by a telling fragment for ParseUnsigned, while ParseOctal is
 * only checked for whether it set one.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

namespace qv::cli {
namespace {

// The table includes values equal to their maximum, since the limit itself is allowed, and both
// spellings of the hexadecimal prefix.
TEST(ParseUnsignedTest, AcceptsDecimalAndHexWithinRange) {
  struct Case {
    const char* text;
    uint64_t maximum;
    uint64_t expected;
  };
  const Case cases[] = {
      {"0", 65535, 0},          {"65535", 65535, 65535}, {"0xffff", 65535, 65535},
      {"0XABCD", 65535, 43981}, {"0x0", 1, 0},           {"4294967295", UINT32_MAX, UINT32_MAX},
      {"0x00ff", 255, 255},  // leading zeros after 0x are unambiguous
  };
  for (const Case& c : cases) {
    // No row expects 7, so a call that returned true without storing its result would fail the
    // comparison below.
    uint64_t value = 7;
    std::string error;
    EXPECT_TRUE(ParseUnsigned(c.text, c.maximum, value, error)) << c.text << ": " << error;
    EXPECT_EQ(value, c.expected) << c.text;
  }
}

// Covers the three kinds of refusal: text that is not a number, a leading zero in decimal, and a
// value above the maximum. The last row exceeds even 64 bits, so it would wrap around if the range
// were checked after multiplying.
TEST(ParseUnsignedTest, RefusesAnythingElseAndLeavesValue) {
  struct Case {
    const char* text;
    uint64_t maximum;
    const char* errorPart;
  };
  const Case cases[] = {
      {"", 10, "not a number"},
      {"0x", 10, "not a number"},
      {"-1", 10, "not a number"},
      {"+1", 10, "not a number"},
      {" 1", 10, "not a number"},
      {"1 ", 10, "not a number"},
      {"12a", 100, "not a number"},
      {"0x1g", 100, "not a number"},
      {"1.5", 10, "not a number"},
      {"010", 100, "leading zero"},
      {"65536", 65535, "out of range"},
      {"5", 3, "out of range"},  // a single digit above a small maximum
      {"0x5", 3, "out of range"},
      {"0x10000", 65535, "out of range"},
      {"4294967296", UINT32_MAX, "out of range"},
      {"99999999999999999999999", UINT64_MAX, "out of range"},
  };
  for (const Case& c : cases) {
    // The marker must survive, because a refused text may not change the caller's value.
    uint64_t value = 7;
    std::string error;
    EXPECT_FALSE(ParseUnsigned(c.text, c.maximum, value, error)) << c.text;
    EXPECT_EQ(value, 7u) << c.text;
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.text << ": " << error;
  }
}

// Both "0644" and "644" give 420, as a leading zero is harmless when the base is fixed. "10000" is
// 4096, one above the limit 07777.
TEST(ParseOctalTest, OctalDigitsOnlyWithinRange) {
  struct Case {
    const char* text;
    uint64_t maximum;
    bool ok;
    uint64_t expected;
  };
  const Case cases[] = {
      {"0644", 07777, true, 0644},  {"644", 07777, true, 0644}, {"0", 0777, true, 0},
      {"7777", 07777, true, 07777}, {"10000", 07777, false, 0}, {"8", 07777, false, 0},
      {"0x1", 07777, false, 0},     {"", 07777, false, 0},      {" 7", 07777, false, 0},
      {"+7", 07777, false, 0},      {"-1", 07777, false, 0},    {"7 ", 07777, false, 0},
      {"5", 3, false, 0},
  };
  for (const Case& c : cases) {
    // None of the accepted rows yields 99, so the same marker serves successes and refusals.
    uint64_t value = 99;
    std::string error;
    EXPECT_EQ(ParseOctal(c.text, c.maximum, value, error), c.ok) << c.text << ": " << error;
    EXPECT_EQ(value, c.ok ? c.expected : 99u) << c.text;
    // An error text must appear exactly when the call fails; a success leaves the string empty.
    EXPECT_EQ(error.empty(), c.ok) << c.text;
  }
}

// Suffixes work in either case and stand for powers of two, so "25M" is 25 times 1,048,576.
// "20000000000G" has a valid form but its product does not fit in 64 bits.
TEST(ParseByteCountTest, SuffixesAreBinaryMultiples) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t expected;
  };
  const Case cases[] = {
      {"0", true, 0},           {"4096", true, 4096},
      {"1K", true, 1024},       {"25M", true, 25u << 20},
      {"2g", true, 2ull << 30}, {"M", false, 0},
      {"0x10", false, 0},       {"1KB", false, 0},
      {"-1M", false, 0},        {"20000000000G", false, 0},
      {" 7", false, 0},         {"+5", false, 0},
      {" -1", false, 0},        {"7 ", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t value = 0;
    std::string error;
    EXPECT_EQ(ParseByteCount(c.text, value, error), c.ok) << c.text << ": " << error;
    // On refusal only the result is checked here, not whether `value` kept its content.
    if (c.ok) {
      EXPECT_EQ(value, c.expected) << c.text;
    }
  }
}

// Mixes everything in one line: a value as the next argument, a value after '=', which itself
// contains '=', a flag between positionals, and a "--" that turns the following "--json" into a
// positional.
TEST(ParseCommandLineTest, OptionsAnywhereBothValueFormsAndDoubleDash) {
  const std::vector<OptionRule> rules = {{"json", false}, {"text-a", true}};
  ParsedCommandLine parsed;
  std::string error;
  ASSERT_TRUE(ParseCommandLine(
      {"out", "--text-a", "x y", "in", "--json", "--text-a=z=1", "--", "--json", "-"}, rules,
      parsed, error))
      << error;
  EXPECT_EQ(parsed.positionals, (std::vector<std::string>{"out", "in", "--json", "-"}));
  // Stops the test on a wrong count, because the lines below index into the vector.
  ASSERT_EQ(parsed.options.size(), 3u);
  EXPECT_EQ(parsed.options[0], (std::pair<std::string, std::string>{"text-a", "x y"}));
  EXPECT_EQ(parsed.options[1], (std::pair<std::string, std::string>{"json", ""}));
  EXPECT_EQ(parsed.options[2], (std::pair<std::string, std::string>{"text-a", "z=1"}));
  EXPECT_TRUE(parsed.Has("json"));
}

// A command line that names a program to run: everything from the program on
// belongs to it, options included.
TEST(ParseCommandLineTest, FirstPositionalCanEndTheOptions) {
  const std::vector<OptionRule> rules = {{"json", false}, {"text-a", true}};
  ParsedCommandLine parsed;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({"--text-a=v", "--json", "prog", "--json", "--nope", "--", "x"},
                               rules, parsed, error, Positionals::EndOptions))
      << error;
  // The "--" after "prog" is kept, since the options had already ended there and it belongs to the
  // program being run.
  EXPECT_EQ(parsed.positionals, (std::vector<std::string>{"prog", "--json", "--nope", "--", "x"}));
  ASSERT_EQ(parsed.options.size(), 2u);
  EXPECT_EQ(parsed.options[0], (std::pair<std::string, std::string>{"text-a", "v"}));

  // Reuses `parsed` from the call above: a success replaces the whole structure, so none of the
  // earlier options or positionals remain.
  ASSERT_TRUE(
      ParseCommandLine({"--", "--json", "a"}, rules, parsed, error, Positionals::EndOptions));
  EXPECT_EQ(parsed.positionals, (std::vector<std::string>{"--json", "a"}));
  EXPECT_TRUE(parsed.options.empty());
}

// The suggestions come about in different ways: "jsno" is one swap from "json", "text-b" is one
// substitution from "text-a", and "text" is the beginning of "text-a" alone.
TEST(ParseCommandLineTest, RefusesBadOptions) {
  const std::vector<OptionRule> rules = {{"json", false}, {"text-a", true}};
  struct Case {
    std::vector<std::string> arguments;
    const char* error;
  };
  const Case cases[] = {
      {{"--nope"}, "unknown option --nope"},
      {{"-j"}, "unknown option -j"},
      {{"--json=1"}, "option --json takes no value"},
      {{"a", "--text-a"}, "option --text-a needs a value"},
      {{"--jsno"}, "unknown option '--jsno'; did you mean '--json'?"},
      {{"--text-b", "x"}, "unknown option '--text-b'; did you mean '--text-a'?"},
      {{"--text"}, "unknown option '--text'; did you mean '--text-a'?"},
      {{"-h"}, "unknown option -h"},
  };
  for (const Case& c : cases) {
    ParsedCommandLine parsed;
    // Parsing starts with content already present, which shows that a failure neither clears it
    // nor adds the positionals read so far, such as "a" in the fourth case.
    parsed.positionals = {"untouched"};
    std::string error;
    EXPECT_FALSE(ParseCommandLine(c.arguments, rules, parsed, error)) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(parsed.positionals, std::vector<std::string>{"untouched"});
  }
}

// The flag is recorded as "help", the long name of its rule, while the same text after "--" is an
// ordinary argument.
TEST(ParseCommandLineTest, OneLetterFlagStandsForItsLongName) {
  ParsedCommandLine parsed;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({"-h", "p", "--", "-h"}, {{"help", false, 'h'}}, parsed, error))
      << error;
  EXPECT_EQ(parsed.options, (std::vector<std::pair<std::string, std::string>>{{"help", ""}}));
  EXPECT_EQ(parsed.positionals, (std::vector<std::string>{"p", "-h"}));
}

// "signing" needs the prefix rule: it is 8 edits from "signing-message", where 15 / 3 = 5 are
// allowed, and 3 from "sign", where 7 / 3 = 2 are. "x" is too short for that rule and too far from
// every command.
TEST(NearestNameTest, SuggestsOnlyWhatIsNear) {
  const std::vector<std::string> commands = {"create",  "info",   "list", "verify",
                                             "extract", "keygen", "sign", "signing-message"};
  const std::pair<const char*, const char*> cases[] = {
      {"creat", "create"},
      {"craete", "create"},
      {"verfy", "verify"},
      {"lst", "list"},
      {"signing", "signing-message"},
      {"sig", "sign"},
      {"frobnicate", ""},
      {"x", ""},
      {"", ""},
  };
  for (const auto& [word, nearest] : cases) EXPECT_EQ(NearestName(word, commands), nearest) << word;
}

}  // namespace
}  // namespace qv::cli
