// A command's options declared once, in a table: each option's name, whether
// it takes a value, its one-letter form and what it does with its value. The
// table gives the parser its rules and applies the options in the order
// given, so that no command keeps a list of names beside a chain of
// comparisons.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/command_line.h"

namespace qv::cli {

struct Option {
  std::string name;  // without the leading "--"
  bool takesValue = false;
  char shortName = 0;  // also accepted as "-c" (a flag only), 0 for none
  // Acts on the option's value ("" for a flag): false with `error` set
  // when the value is refused.
  std::function<bool(const std::string& value, std::string& error)> apply;
};

// A flag that sets `given`.
Option Flag(const std::string& name, bool& given, char shortName = 0);
// An option whose value replaces `value` (the last one given counts).
Option Text(const std::string& name, std::string& value);
// An option that may be given again: each value is appended to `values`.
Option Repeated(const std::string& name, std::vector<std::string>& values);
// An option given at most once whose value `apply` reads; a second one is
// refused with "--NAME given twice".
Option Once(const std::string& name,
            std::function<bool(const std::string& value, std::string& error)> apply);

// Options whose actions wait: a command whose checks run in a fixed order
// (the inner files before the fields they number) defers an option's
// action, and runs the deferred ones, in the order given, at its turn.
class DeferredOptions {
 public:
  // `option` with its action recorded instead of run. The result refers to
  // this object, which must outlive the parse.
  Option Defer(const Option& option);
  // Runs the recorded actions in order: false with `error` set at the first
  // that refuses its value.
  bool Apply(std::string& error) const;

 private:
  std::vector<std::pair<std::function<bool(const std::string&, std::string&)>, std::string>> given;
};

// Parses `arguments` by the rules of `table` (ParseCommandLine) and applies
// each option in the order given. An option named "help", when given, is
// the only one applied: help is shown whatever else the line holds. True
// with `positionals` filled; false with `error` set (the parser's message,
// or the first option that refused its value).
bool ParseOptions(const std::vector<std::string>& arguments, const std::vector<Option>& table,
                  std::vector<std::string>& positionals, std::string& error,
                  Positionals where = Positionals::Anywhere);

}  // namespace qv::cli
