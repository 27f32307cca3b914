/*
 * Tests the option table through two sample commands, one with an option of each basic kind and
 * one with numeric options. Each test builds a fresh table bound to a local struct, parses a
 * literal command line, then compares the struct, the positionals and the exact error text. Later
 * tests cover deferred actions, stopping at the first positional, relations between options and
 * the set of names reported as given. The tables hold references into the structs, so a struct has
 * to live as long as its table is used.
 */
#include "cli/option_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace qv::cli {
namespace {

// A command with one of each kind of option, recording what it was given.
struct Given {
  bool help = false;
  bool force = false;
  std::string output;
  std::vector<std::string> keys;
  std::vector<std::string> applied;  // every value-taking option, in order
  std::string number;
};

// Every call makes a new Once state for --number, so tables from separate calls do not count each
// other's options. --number stays last because the deferral test replaces table.back().
std::vector<Option> Table(Given& given) {
  return {
      Flag("help", given.help, 'h'),
      Flag("force", given.force),
      Text("output", given.output),
      Repeated("key", given.keys),
      Once("number",
           [&given](const std::string& value, std::string& error) {
             // The one refused value. Putting "bad" on a line shows whether this action ran: if it
             // did, the parse fails.
             if (value == "bad") {
               error = "--number: bad number " + value;
               return false;
             }
             given.number = value;
             // Reached only for an accepted value, so an empty `applied` means that the action
             // either did not run or refused.
             given.applied.push_back("number");
             return true;
           }),
  };
}

TEST(OptionTableTest, AppliesEveryOptionInTheOrderGiven) {
  Given given;
  std::vector<std::string> positionals;
  std::string error;
  // Mixes the "--key k1" and "--key=k2" forms and puts positionals between options. The second
  // --output replaces o1 with o2, while the second --key is appended.
  ASSERT_TRUE(ParseOptions({"a", "--key", "k1", "--output=o1", "--force", "b", "--key=k2",
                            "--output", "o2", "--number", "7"},
                           Table(given), positionals, error))
      << error;
  EXPECT_TRUE(given.force);
  EXPECT_FALSE(given.help);
  EXPECT_EQ(given.output, "o2");
  EXPECT_EQ(given.keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(given.number, "7");
  EXPECT_EQ(positionals, (std::vector<std::string>{"a", "b"}));
}

TEST(OptionTableTest, RefusalsCarryTheirMessage) {
  struct Case {
    std::vector<std::string> arguments;
    const char* error;
  };
  // The messages come from different layers: the first from the option's own action, the second
  // from Once, the last two from the command line parser.
  const Case cases[] = {
      {{"--number", "bad"}, "--number: bad number bad"},
      {{"--number", "1", "--number", "2"}, "--number given twice"},
      {{"--forse"}, "unknown option '--forse'; did you mean '--force'?"},
      {{"--output"}, "option --output needs a value"},
  };
  for (const Case& c : cases) {
    Given given;
    // A value set beforehand shows that a failed parse leaves the caller's positionals alone.
    std::vector<std::string> positionals = {"untouched"};
    std::string error;
    EXPECT_FALSE(ParseOptions(c.arguments, Table(given), positionals, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(positionals, std::vector<std::string>{"untouched"});
  }
}

TEST(OptionTableTest, HelpIsTheOnlyOptionAppliedWhenGiven) {
  Given given;
  std::vector<std::string> positionals;
  std::string error;
  // Succeeds only because --number's action is skipped, although it comes before -h on the line.
  // The short form must also be recognised as "help" for that to happen.
  ASSERT_TRUE(
      ParseOptions({"--number", "bad", "--force", "-h", "x"}, Table(given), positionals, error))
      << error;
  EXPECT_TRUE(given.help);
  EXPECT_FALSE(given.force);
  EXPECT_TRUE(given.applied.empty());
}

TEST(OptionTableTest, DeferredOptionsActWhenApplied) {
  Given given;
  DeferredOptions later;
  std::vector<Option> table = Table(given);
  // Defer copies the original action before the result is assigned over it, so the table entry now
  // only records while `later` holds the real action.
  table.back() = later.Defer(table.back());  // --number
  std::vector<std::string> positionals;
  std::string error;
  // "bad" gets through the parse because it is recorded without being looked at; --force still
  // acts at once.
  ASSERT_TRUE(ParseOptions({"--number", "bad", "--force"}, table, positionals, error)) << error;
  EXPECT_TRUE(given.force);
  EXPECT_TRUE(given.applied.empty());
  // The real action runs here for the first time, and its own message comes out unchanged.
  EXPECT_FALSE(later.Apply(error));
  EXPECT_EQ(error, "--number: bad number bad");
}

TEST(OptionTableTest, EndOptionsLeavesTheProgramsOwnOptions) {
  Given given;
  std::vector<std::string> positionals;
  std::string error;
  // "program" is the first positional and ends the options. Otherwise --help would be applied, and
  // the final --number would be refused for want of a value.
  ASSERT_TRUE(ParseOptions({"--force", "program", "--help", "--number"}, Table(given), positionals,
                           error, Positionals::EndOptions))
      << error;
  EXPECT_TRUE(given.force);
  EXPECT_FALSE(given.help);
  EXPECT_EQ(positionals, (std::vector<std::string>{"program", "--help", "--number"}));
}

// The typed options of a command that stores numbers: each row is one
// command line and either what it stored or how it was refused.
struct Numbers {
  uint8_t small = 0;                // --small, at most 200
  std::optional<uint64_t> size;     // --size, a byte count
  std::optional<uint32_t> version;  // --version, once
  unsigned count = 0;               // --count, at least 1 by its action
};

// Covers StoreIn with a plain integer and with optionals, which stay empty when their option is
// not given. Once goes around Number, so a repeated --version is refused before its second value
// is parsed.
std::vector<Option> NumberTable(Numbers& numbers) {
  return {
      Number("small", 200, StoreIn(numbers.small)),
      ByteCount("size", StoreIn(numbers.size)),
      Once(Number("version", UINT32_MAX, StoreIn(numbers.version))),
      Number("count", 100,
             [&numbers](uint64_t value, std::string& error) {
               // Number sets only an upper bound, so the lower one is checked here. The message
               // spells out "--count" because only parser errors get the prefix.
               if (value == 0) {
                 error = "--count: must be at least 1";
                 return false;
               }
               numbers.count = static_cast<unsigned>(value);
               return true;
             }),
  };
}

TEST(OptionTableTest, NumbersAndByteCountsAreParsedStoredOrRefusedByName) {
  struct Case {
    std::vector<std::string> arguments;
    const char* error;  // "" when accepted
    uint8_t small = 0;
    std::optional<uint64_t> size = std::nullopt;
    std::optional<uint32_t> version = std::nullopt;
  };
  // 3M is 3 * 2^20 = 3145728 bytes, and 0x10 is stored as 16. 17179869184G is 2^34 * 2^30 = 2^64,
  // one more than a uint64_t can hold, so 17179869183 is the largest count accepted with G. The
  // rows with 200 and 201 sit on either side of the maximum of --small.
  const Case cases[] = {
      {{"--small", "200", "--size", "3M"}, "", 200, 3u << 20, std::nullopt},
      {{"--small=0x10", "--size", "0", "--version", "4294967295"}, "", 16, 0, UINT32_MAX},
      {{"--small", "1", "--small", "2"}, "", 2, std::nullopt, std::nullopt},  // last counts
      {{"--small", "201"}, "--small: \"201\" is out of range (at most 200)"},
      {{"--small", "-1"}, "--small: \"-1\" is not a number"},
      {{"--size", "1T"},
       "--size: \"1T\" is not a byte count (digits, optionally followed by K, M or G)"},
      {{"--size", "17179869184G"},
       "--size: \"17179869184G\" is not a byte count: \"17179869184\" is out of range (at "
       "most 17179869183)"},
      {{"--version", "1", "--version", "1"}, "--version given twice"},
      {{"--count", "0"}, "--count: must be at least 1"},
  };
  for (const Case& c : cases) {
    const std::string line = ::testing::PrintToString(c.arguments);
    Numbers numbers;
    std::vector<std::string> positionals;
    std::string error;
    const bool parsed = ParseOptions(c.arguments, NumberTable(numbers), positionals, error);
    EXPECT_EQ(error, c.error) << line;
    EXPECT_EQ(parsed, std::string(c.error).empty()) << line;
    // Rows that expect a refusal leave the stored values at their defaults in the table, and those
    // are not compared.
    if (!parsed) continue;
    EXPECT_EQ(numbers.small, c.small) << line;
    EXPECT_EQ(numbers.size, c.size) << line;
    EXPECT_EQ(numbers.version, c.version) << line;
  }
}

TEST(OptionTableTest, RelationsRefuseTheFirstBrokenRuleInTheirOrder) {
  // The order matters to the cases below: arm, board, jobs, fast and strict together break three
  // of these rules, and only the first one's refusal is expected.
  const std::vector<OptionRelation> relations = {
      Excludes("arm", "board"),
      Requires("cuts", {"board"}),
      Requires("jobs", {"cuts", "cut-at"}, "--jobs applies to a campaign"),
      Excludes("fast", "strict", ContradictionText("fast", "strict")),
  };
  struct Case {
    std::set<std::string> given;
    const char* error;  // "" when every rule holds
  };
  const Case cases[] = {
      {{}, ""},
      {{"arm", "fast"}, ""},
      {{"board", "cuts", "jobs"}, ""},
      {{"board", "cut-at", "jobs"}, ""},  // either of the two will do
      {{"board", "arm"}, "--arm and --board: choose one"},
      {{"cuts"}, "--cuts needs --board"},
      {{"jobs"}, "--jobs applies to a campaign"},
      {{"fast", "strict"}, "--fast and --strict contradict each other"},
      {{"arm", "board", "jobs", "fast", "strict"}, "--arm and --board: choose one"},
      {{"jobs", "fast", "strict"}, "--jobs applies to a campaign"},
  };
  for (const Case& c : cases) {
    // CheckRelations must not write `error` when every rule holds, which an initially empty string
    // could not show.
    std::string error = "untouched";
    const bool holds = CheckRelations(relations, c.given, error);
    EXPECT_EQ(holds, std::string(c.error).empty()) << ::testing::PrintToString(c.given);
    EXPECT_EQ(error, holds ? "untouched" : c.error) << ::testing::PrintToString(c.given);
  }
}

TEST(OptionTableTest, TheOptionsGivenAreThoseApplied) {
  // Returns the names by value, so the result stays valid after the local options and table are
  // gone.
  const auto given = [](const std::vector<std::string>& arguments) {
    Given options;
    ParsedOptions parsed;
    std::string error;
    EXPECT_TRUE(ParseOptions(arguments, Table(options), parsed, error)) << error;
    return parsed.given;
  };
  // --key is given twice but appears once, since the names are kept in a set.
  EXPECT_EQ(given({"x", "--force", "--key", "a", "--key", "b"}),
            (std::set<std::string>{"force", "key"}));
  // Help is shown whatever else the line holds, so nothing else counts.
  EXPECT_EQ(given({"--force", "--help", "--number", "bad"}), std::set<std::string>{"help"});
}

}  // namespace
}  // namespace qv::cli
