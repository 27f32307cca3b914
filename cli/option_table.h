// A command's options declared once, in a table: each option's name, whether
// it takes a value, its one-letter form and what it does with its value. The
// table gives the parser its rules and applies the options in the order
// given, so that no command keeps a list of names beside a chain of
// comparisons.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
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
// refused with GivenTwice("--NAME").
Option Once(const std::string& name,
            std::function<bool(const std::string& value, std::string& error)> apply);

// The refusal of an option given more often than once: "WHAT given twice"
// (WHAT as "--output", or "--inner-text-a for position 3").
std::string GivenTwice(const std::string& what);

// Makes `option` one given at most once: a second one is refused with
// GivenTwice("--NAME") before its action runs.
Option Once(Option option);

// Acts on a number an option gave: false with `error` set to refuse it.
using NumberAction = std::function<bool(uint64_t value, std::string& error)>;

// An option whose value is an unsigned number no greater than `maximum`
// (ParseUnsigned: decimal, or hexadecimal with 0x); a bad one is refused
// with "--NAME: " and the parser's message, before `apply` sees it.
Option Number(const std::string& name, uint64_t maximum, NumberAction apply);
// As Number, for a byte count with an optional K, M or G (ParseByteCount).
Option ByteCount(const std::string& name, NumberAction apply);

// A NumberAction that stores the number in `target`, an unsigned integer
// or an optional one, whose range the option's maximum keeps it within.
template <typename T>
NumberAction StoreIn(T& target) {
  return [&target](uint64_t value, std::string&) {
    if constexpr (std::is_arithmetic_v<T>) {
      target = static_cast<T>(value);
    } else {
      target = static_cast<typename T::value_type>(value);
    }
    return true;
  };
}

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
  // Each deferred action with the value it was given, in the order given.
  std::vector<std::pair<std::function<bool(const std::string&, std::string&)>, std::string>>
      recorded;
};

// A rule between two or more options, checked once the command line is
// parsed (CheckRelations): when `option` is given, at least one of
// `others` must be too (Requires), or none of them may be (Excludes).
struct OptionRelation {
  enum class Kind { Requires, Excludes };
  Kind kind = Kind::Requires;
  std::string option;
  std::vector<std::string> others;
  std::string refusal;  // the usage error when the rule is broken
};

// The refusal of an option given without the one it needs:
// "--OPTION needs --OTHER".
std::string NeedsText(const std::string& option, const std::string& other);

// The refusal of two options that cannot hold together:
// "--OPTION and --OTHER contradict each other".
std::string ContradictionText(const std::string& option, const std::string& other);

// `option` needs one of `anyOf`; refused with `refusal`, by default
// NeedsText(option, the first of `anyOf`).
OptionRelation Requires(const std::string& option, const std::vector<std::string>& anyOf,
                        const std::string& refusal = "");
// `option` and `other` exclude each other; refused with `refusal`, by
// default "--OPTION and --OTHER: choose one".
OptionRelation Excludes(const std::string& option, const std::string& other,
                        const std::string& refusal = "");

// Checks `relations` in order against the names of the options `given`.
// True when every rule holds; false with `error` set to the refusal of the
// first broken one.
bool CheckRelations(const std::vector<OptionRelation>& relations,
                    const std::set<std::string>& given, std::string& error);

// What ParseOptions found besides the options' own effects.
struct ParsedOptions {
  std::vector<std::string> positionals;
  // The names of the options applied (or, when deferred, recorded): with
  // help given, "help" alone.
  std::set<std::string> given;
};

// Parses `arguments` by the rules of `table` (ParseCommandLine) and applies
// each option in the order given. An option named "help", when given, is
// the only one applied: help is shown whatever else the line holds. True
// with `positionals` filled; false with `error` set (the parser's message,
// or the first option that refused its value).
bool ParseOptions(const std::vector<std::string>& arguments, const std::vector<Option>& table,
                  std::vector<std::string>& positionals, std::string& error,
                  Positionals where = Positionals::Anywhere);
// As above, with which options were given as well; `parsed` is written
// only on success.
bool ParseOptions(const std::vector<std::string>& arguments, const std::vector<Option>& table,
                  ParsedOptions& parsed, std::string& error,
                  Positionals where = Positionals::Anywhere);

}  // namespace qv::cli
