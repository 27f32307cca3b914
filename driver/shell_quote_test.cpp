#include "driver/shell_quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace qv::upgrader {
namespace {

TEST(ShellQuoteTest, QuotesWholeWordAndEscapesSingleQuotes) {
  struct Case {
    const char* word;
    const char* quoted;
  } const cases[] = {
      {"feeder", "'feeder'"}, {"", "''"},
      {"a b", "'a b'"},       {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"}, {"$x `y` ;z \"w\"", "'$x `y` ;z \"w\"'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShellQuote(c.word), c.quoted) << "word: " << c.word;
  }
}

// The shell itself is the judge: printf gets the quoted word as its only
// argument and writes it back NUL-terminated, so a split or an expansion
// shows as a different text. Only printf runs, inside a shell on this host.
TEST(ShellQuoteTest, ShellHandsQuotedWordOnUnchanged) {
  const char* const words[] = {
      "a b", "a'b", "a\"b", "$HOME", "`echo x`", "a;echo x", "$(echo x)", "\\n*?[a]~", "'", "",
  };
  for (const char* word : words) {
    const std::string command = "printf '%s\\0' " + ShellQuote(word);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe) << command;
    std::string output;
    char buffer[256];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
      output.append(buffer, count);
    EXPECT_EQ(output, std::string(word) + '\0') << "word: " << word;
  }
}

}  // namespace
}  // namespace qv::upgrader
