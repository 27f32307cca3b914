// Command-line handling shared by the project's programs that take options
// (upgrade-package, rehearse and the device-sandbox launcher): exit
// statuses, a small option parser and strict number parsing.
//
// Options are long GNU-style options ("--name VALUE" or "--name=VALUE"),
// and a few one-letter flags ("-h"); "--" ends the options. Problems with
// the command line, among them every option the program does not know, are
// usage errors (exit status 2), reported as one line on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::cli {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;  // the package is bad, or a file could not be read or written
constexpr int kExitUsage = 2;

struct OptionRule {
  std::string name;  // without the leading "--"
  bool takesValue = false;
  char shortName = 0;  // also accepted as "-c" (a flag only), 0 for none
};

// Where the options may stand.
enum class Positionals {
  Anywhere,    // before, between or after the positional arguments
  EndOptions,  // the first positional argument ends the options (a command to run
               // and its own arguments follow)
};

struct ParsedCommandLine {
  // Options in the order given, each with its value (empty for a flag).
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positionals;

  bool Has(const std::string& name) const;
};

// Splits `arguments` (the program's or subcommand's arguments, without its
// name) into options of `rules` and positional arguments. True on success
// with `parsed` filled (a one-letter flag under its long name); false with
// `error` set (an unknown option, with the nearest known one when there is
// one: "unknown option '--strit'; did you mean '--strict'?", a missing or
// unexpected value) and `parsed` untouched.
bool ParseCommandLine(const std::vector<std::string>& arguments,
                      const std::vector<OptionRule>& rules, ParsedCommandLine& parsed,
                      std::string& error, Positionals positionals = Positionals::Anywhere);

// The one of `candidates` nearest to `word`, a likely misspelling of it, or
// "" when none is near enough to suggest: a candidate `word` begins, or one
// within a few edits (insertions, deletions, substitutions, swaps of
// neighbours; about one per three characters).
std::string NearestName(const std::string& word, const std::vector<std::string>& candidates);

// Parses `text` as an unsigned number no greater than `maximum`: decimal
// digits without a leading zero (except "0" itself), or "0x"/"0X" followed by
// hexadecimal digits. No sign, blank or other character is allowed. True with
// `value` set on success; false with `error` set, `value` untouched.
bool ParseUnsigned(const std::string& text, uint64_t maximum, uint64_t& value, std::string& error);

// Parses `text` as octal digits (a leading zero is allowed, as in "0644")
// standing for a number no greater than `maximum`. No "0o" prefix, sign,
// blank or other character. Same contract as ParseUnsigned.
bool ParseOctal(const std::string& text, uint64_t maximum, uint64_t& value, std::string& error);

// Parses a byte count: a decimal number optionally followed by K, M or G
// (binary multiples: 1K = 1,024 bytes). Same contract as ParseUnsigned.
bool ParseByteCount(const std::string& text, uint64_t& value, std::string& error);

}  // namespace qv::cli
