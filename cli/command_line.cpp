#include "cli/command_line.h"

#include <algorithm>

namespace qv::cli {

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
      error = "unknown option " + argument;
      return false;
    }
    const std::size_t equals = argument.find('=');
    const std::string name =
        argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const auto rule = std::find_if(rules.begin(), rules.end(),
                                   [&name](const OptionRule& s) { return s.name == name; });
    if (rule == rules.end()) {
      error = "unknown option --" + name;
      return false;
    }
    if (!rule->takesValue) {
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

int DigitValue(char c, bool hexadecimal) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hexadecimal) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToOctal(uint64_t number) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (number & 7)));
    number >>= 3;
  } while (number != 0);
  return digits;
}

}  // namespace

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
  const uint64_t maximum = UINT64_MAX / multiplier;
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
