/*
 * Turns argument strings into options, positionals and numbers, reporting each problem through an
 * error string and a false result. The parser makes one pass from left to right, looks each option
 * up in the caller's rules and asks the name matcher for a suggestion when a long option is
 * unknown. Number parsers check the range before each multiplication, so no intermediate value
 * wraps around; the byte-count parser strips its suffix and hands the rest to the decimal one.
 * Results are built in locals and stored in the caller's variable only on success.
 */
#include "cli/command_line.h"

#include <algorithm>

namespace qv::cli {

// Compares long names only, so a flag given as "-h" is found under its rule's name, not under "h".
bool ParsedCommandLine::Has(const std::string& name) const {
  return std::any_of(options.begin(), options.end(),
                     [&name](const auto& option) { return option.first == name; });
}

bool ParseCommandLine(const std::vector<std::string>& arguments,
                      const std::vector<OptionRule>& rules, ParsedCommandLine& parsed,
                      std::string& error, Positionals positionals) {
  ParsedCommandLine result;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // The order matters: once options have ended, even "--json" or a second "--" is positional.
    // The length test also guarantees that `argument[1]` below is a real character.
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      // A lone "-" is an ordinary argument, as in most tools.
      result.positionals.push_back(argument);
      if (positionals == Positionals::EndOptions) optionsEnded = true;
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument[1] != '-') {
      // Exactly two characters are required, so grouped flags such as "-ab" are unknown, and so is
      // the short name of an option that takes a value.
      const auto rule = std::find_if(rules.begin(), rules.end(), [&argument](const OptionRule& r) {
        return argument.size() == 2 && r.shortName != 0 && r.shortName == argument[1] &&
               !r.takesValue;
      });
      if (rule == rules.end()) {
        error = "unknown option " + argument;
        return false;
      }
      result.options.emplace_back(rule->name, std::string());
      continue;
    }
    // Only the first '=' separates, so "--text-a=z=1" gives the name "text-a" and the value "z=1".
    // The name starts at index 2, hence the length `equals - 2`.
    const std::size_t equals = argument.find('=');
    const std::string name =
        argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const auto rule = std::find_if(rules.begin(), rules.end(),
                                   [&name](const OptionRule& s) { return s.name == name; });
    if (rule == rules.end()) {
      std::vector<std::string> names;
      for (const OptionRule& known : rules) names.push_back(known.name);
      const std::string nearest = NearestName(name, names);
      error = nearest.empty()
                  ? "unknown option --" + name
                  : "unknown option '--" + name + "'; did you mean '--" + nearest + "'?";
      return false;
    }
    if (!rule->takesValue) {
      // Even an empty attached value, as in "--json=", is refused for a flag.
      if (equals != std::string::npos) {
        error = "option --" + name + " takes no value";
        return false;
      }
      result.options.emplace_back(name, std::string());
      continue;
    }
    if (equals != std::string::npos) {
      result.options.emplace_back(name, argument.substr(equals + 1));
    } else if (i + 1 < arguments.size()) {
      // The next argument is taken whatever it looks like, so a value may start with '-' or be
      // "--". Advancing `i` keeps it from being parsed again.
      result.options.emplace_back(name, arguments[++i]);
    } else {
      error = "option --" + name + " needs a value";
      return false;
    }
  }
  parsed = std::move(result);
  return true;
}

namespace {

// Edits from `a` to `b`: insertions, deletions, substitutions and swaps of
// neighbouring characters (the optimal string alignment distance).
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // `d[i][j]` is the distance between the first `i` characters of `a` and the first `j` of `b`;
  // row and column 0 stand for the empty prefix.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours counts as one edit instead of two substitutions, so "craete" is at
      // distance 1 from "create".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

int DigitValue(char c, bool hexadecimal) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hexadecimal) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes the lowest three bits each round and puts the digit in front: 4095 becomes "7777". The
// loop body runs at least once, so 0 gives "0".
std::string ToOctal(uint64_t number) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (number & 7)));
    number >>= 3;
  } while (number != 0);
  return digits;
}

}  // namespace

std::string NearestName(const std::string& word, const std::vector<std::string>& candidates) {
  if (word.empty()) return "";
  // A word that begins exactly one candidate was cut short.
  std::vector<std::string> extensions;
  for (const std::string& candidate : candidates) {
    // A single letter is too little to count as a cut-off name. The strict length test keeps a
    // candidate equal to `word` out of the extensions.
    if (word.size() >= 2 && candidate.size() > word.size() &&
        candidate.compare(0, word.size(), word) == 0) {
      extensions.push_back(candidate);
    }
  }
  // With several extensions the distance decides: "sig" begins both "sign" and "signing-message",
  // and "sign" wins at one edit.
  if (extensions.size() == 1) return extensions.front();
  std::string best;
  std::size_t bestDistance = 0;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = EditDistance(word, candidate);
    // One edit per three characters of the longer string, but at least one: "lst" against "list"
    // may differ by 4 / 3 = 1.
    const std::size_t allowed =
        std::max<std::size_t>(1, std::max(word.size(), candidate.size()) / 3);
    // The strict comparison keeps the earlier candidate when two are equally near.
    if (distance <= allowed && (best.empty() || distance < bestDistance)) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

bool ParseUnsigned(const std::string& text, uint64_t maximum, uint64_t& value, std::string& error) {
  const bool hexadecimal = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hexadecimal ? text.substr(2) : text;
  const uint64_t base = hexadecimal ? 16 : 10;
  if (digits.empty()) {
    error = "\"" + text + "\" is not a number";
    return false;
  }
  // A leading zero would read as octal to a C programmer: refuse rather than guess.
  if (!hexadecimal && digits.size() > 1 && digits[0] == '0') {
    error = "\"" + text + "\" has a leading zero (write decimal without it, or hex as 0x...)";
    return false;
  }
  uint64_t result = 0;
  for (char c : digits) {
    const int digit = DigitValue(c, hexadecimal);
    if (digit < 0) {
      error = "\"" + text + "\" is not a number";
      return false;
    }
    const auto digitValue = static_cast<uint64_t>(digit);
    // Equivalent to `result * base + digitValue > maximum`, but cannot overflow. The first test
    // keeps the subtraction from wrapping. For "65536" with maximum 65535, the last step has 6553
    // > (65535 - 6) / 10 = 6552 and is refused.
    if (digitValue > maximum || result > (maximum - digitValue) / base) {
      error = "\"" + text + "\" is out of range (at most " + std::to_string(maximum) + ")";
      return false;
    }
    result = result * base + digitValue;
  }
  value = result;
  return true;
}

bool ParseOctal(const std::string& text, uint64_t maximum, uint64_t& value, std::string& error) {
  // All characters are checked before the loop, so `c - '0'` there is always 0 to 7.
  if (text.empty() || text.find_first_not_of("01234567") != std::string::npos) {
    error = "\"" + text + "\" is not an octal number";
    return false;
  }
  uint64_t result = 0;
  for (char c : text) {
    const auto digit = static_cast<uint64_t>(c - '0');
    if (digit > maximum || result > (maximum - digit) / 8) {
      error = "\"" + text + "\" is out of range (at most 0" + ToOctal(maximum) + ")";
      return false;
    }
    result = result * 8 + digit;
  }
  value = result;
  return true;
}

bool ParseByteCount(const std::string& text, uint64_t& value, std::string& error) {
  uint64_t multiplier = 1;
  std::string number = text;
  if (!number.empty()) {
    switch (number.back()) {
      case 'K':
      case 'k':
        multiplier = 1ull << 10;
        break;
      case 'M':
      case 'm':
        multiplier = 1ull << 20;
        break;
      case 'G':
      case 'g':
        multiplier = 1ull << 30;
        break;
      default:
        break;
    }
    if (multiplier != 1) number.pop_back();
  }
  uint64_t count = 0;
  // Dividing first makes the later multiplication fit in 64 bits. With G the count may be at most
  // 17179869183, so "20000000000G" is refused.
  const uint64_t maximum = UINT64_MAX / multiplier;
  // ParseUnsigned would accept "0x10", so hexadecimal is excluded here. This also catches a lone
  // suffix, and "1KB", whose last letter is not a suffix.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    error = "\"" + text + "\" is not a byte count (digits, optionally followed by K, M or G)";
    return false;
  }
  if (!ParseUnsigned(number, maximum, count, error)) {
    error = "\"" + text + "\" is not a byte count: " + error;
    return false;
  }
  value = count * multiplier;
  return true;
}

}  // namespace qv::cli
