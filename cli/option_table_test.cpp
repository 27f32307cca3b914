#include "cli/option_table.h"

#include <gtest/gtest.h>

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

std::vector<Option> Table(Given& given) {
  return {
      Flag("help", given.help, 'h'),
      Flag("force", given.force),
      Text("output", given.output),
      Repeated("key", given.keys),
      Once("number",
           [&given](const std::string& value, std::string& error) {
             if (value == "bad") {
               error = "--number: bad number " + value;
               return false;
             }
             given.number = value;
             given.applied.push_back("number");
             return true;
           }),
  };
}

TEST(OptionTableTest, AppliesEveryOptionInTheOrderGiven) {
  Given given;
  std::vector<std::string> positionals;
  std::string error;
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
  const Case cases[] = {
      {{"--number", "bad"}, "--number: bad number bad"},
      {{"--number", "1", "--number", "2"}, "--number given twice"},
      {{"--forse"}, "unknown option '--forse'; did you mean '--force'?"},
      {{"--output"}, "option --output needs a value"},
  };
  for (const Case& c : cases) {
    Given given;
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
  table.back() = later.Defer(table.back());  // --number
  std::vector<std::string> positionals;
  std::string error;
  ASSERT_TRUE(ParseOptions({"--number", "bad", "--force"}, table, positionals, error)) << error;
  EXPECT_TRUE(given.force);
  EXPECT_TRUE(given.applied.empty());
  EXPECT_FALSE(later.Apply(error));
  EXPECT_EQ(error, "--number: bad number bad");
}

TEST(OptionTableTest, EndOptionsLeavesTheProgramsOwnOptions) {
  Given given;
  std::vector<std::string> positionals;
  std::string error;
  ASSERT_TRUE(ParseOptions({"--force", "program", "--help", "--number"}, Table(given), positionals,
                           error, Positionals::EndOptions))
      << error;
  EXPECT_TRUE(given.force);
  EXPECT_FALSE(given.help);
  EXPECT_EQ(positionals, (std::vector<std::string>{"program", "--help", "--number"}));
}

}  // namespace
}  // namespace qv::cli
