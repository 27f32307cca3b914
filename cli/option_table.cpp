/*
 * Builds command options as closures and runs them over a parsed command line. Each factory wraps
 * a caller's variable or action in an Option; Once and DeferredOptions wrap that action again, so
 * the wrappers can be stacked. ParseOptions turns the table into parser rules, lets the parser
 * split the line, then looks each option up by name and calls its action. Options are therefore
 * applied only after the whole line has parsed. CheckRelations is a separate step over the set of
 * names that ParseOptions collected.
 */
#include "cli/option_table.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

namespace qv::cli {

// The action keeps a reference to `given`, so the variable must outlive the option and its copies.
// It is only ever set to true: the caller initialises it, and repeating the flag changes nothing.
Option Flag(const std::string& name, bool& given, char shortName) {
  return {name, false, shortName, [&given](const std::string&, std::string&) {
            given = true;
            return true;
          }};
}

Option Text(const std::string& name, std::string& value) {
  return {name, true, 0, [&value](const std::string& text, std::string&) {
            value = text;
            return true;
          }};
}

// Values go after whatever `values` already holds; nothing is cleared first.
Option Repeated(const std::string& name, std::vector<std::string>& values) {
  return {name, true, 0, [&values](const std::string& text, std::string&) {
            values.push_back(text);
            return true;
          }};
}

std::string GivenTwice(const std::string& what) { return what + " given twice"; }

Option Once(Option option) {
  // Shared by the copies of the option the table may make.
  auto seen = std::make_shared<bool>(false);
  // The old action is moved into the closure before the closure takes its place, so the new action
  // wraps the old one instead of calling itself. The name is copied because the closure outlives
  // this `option`.
  option.apply = [name = option.name, apply = std::move(option.apply), seen](
                     const std::string& value, std::string& error) {
    if (*seen) {
      error = GivenTwice("--" + name);
      return false;
    }
    *seen = true;
    return apply(value, error);
  };
  return option;
}

Option Once(const std::string& name,
            std::function<bool(const std::string& value, std::string& error)> apply) {
  return Once(Option{name, true, 0, std::move(apply)});
}

namespace {

using NumberParser = bool (*)(const std::string& text, uint64_t maximum, uint64_t& value,
                              std::string& error);

// Common body of Number and ByteCount. The maximum is enforced by `parse` before `apply` runs,
// which is what lets StoreIn narrow the value: with a maximum of 200, a uint8_t target never sees
// 201.
Option ParsedNumber(const std::string& name, uint64_t maximum, NumberParser parse,
                    NumberAction apply) {
  return {name, true, 0,
          [name, maximum, parse, apply = std::move(apply)](const std::string& text,
                                                           std::string& error) {
            uint64_t value = 0;
            if (!parse(text, maximum, value, error)) {
              error = "--" + name + ": " + error;
              return false;
            }
            // An error from `apply` passes through without the "--NAME: " prefix, so an action
            // that refuses a number has to name the option itself.
            return apply(value, error);
          }};
}

// Gives ParseByteCount the NumberParser signature. The maximum is ignored, which is why ByteCount
// can pass UINT64_MAX.
bool ParseAnyByteCount(const std::string& text, uint64_t, uint64_t& value, std::string& error) {
  return ParseByteCount(text, value, error);
}

}  // namespace

Option Number(const std::string& name, uint64_t maximum, NumberAction apply) {
  return ParsedNumber(name, maximum, ParseUnsigned, std::move(apply));
}

Option ByteCount(const std::string& name, NumberAction apply) {
  return ParsedNumber(name, UINT64_MAX, ParseAnyByteCount, std::move(apply));
}

std::string NeedsText(const std::string& option, const std::string& other) {
  return "--" + option + " needs --" + other;
}

std::string ContradictionText(const std::string& option, const std::string& other) {
  return "--" + option + " and --" + other + " contradict each other";
}

OptionRelation Requires(const std::string& option, const std::vector<std::string>& anyOf,
                        const std::string& refusal) {
  // The default text names only the first alternative. The emptiness test comes before front(),
  // which is undefined on an empty vector.
  return {OptionRelation::Kind::Requires, option, anyOf,
          refusal.empty() && !anyOf.empty() ? NeedsText(option, anyOf.front()) : refusal};
}

OptionRelation Excludes(const std::string& option, const std::string& other,
                        const std::string& refusal) {
  return {OptionRelation::Kind::Excludes,
          option,
          {other},
          refusal.empty() ? "--" + option + " and --" + other + ": choose one" : refusal};
}

bool CheckRelations(const std::vector<OptionRelation>& relations,
                    const std::set<std::string>& given, std::string& error) {
  for (const OptionRelation& relation : relations) {
    if (given.count(relation.option) == 0) continue;
    const bool anyOther =
        std::any_of(relation.others.begin(), relation.others.end(),
                    [&given](const std::string& other) { return given.count(other) != 0; });
    // One comparison serves both kinds. Requires holds when another option is present (true ==
    // true), Excludes when none is (false == false); any mismatch is a broken rule.
    if (anyOther == (relation.kind == OptionRelation::Kind::Requires)) continue;
    error = relation.refusal;
    return false;
  }
  return true;
}

Option DeferredOptions::Defer(const Option& option) {
  Option deferred = option;
  // Reports success whatever the value is, so the parse goes on and a refusal can only surface in
  // Apply.
  deferred.apply = [this, apply = option.apply](const std::string& value, std::string&) {
    recorded.emplace_back(apply, value);
    return true;
  };
  return deferred;
}

// The list is kept after running, so a second call would run the same actions again.
bool DeferredOptions::Apply(std::string& error) const {
  for (const auto& [apply, value] : recorded) {
    if (!apply(value, error)) return false;
  }
  return true;
}

bool ParseOptions(const std::vector<std::string>& arguments, const std::vector<Option>& table,
                  ParsedOptions& parsed, std::string& error, Positionals where) {
  std::vector<OptionRule> rules;
  for (const Option& option : table) {
    rules.push_back({option.name, option.takesValue, option.shortName});
  }
  ParsedCommandLine commandLine;
  // Nothing has been applied yet if the parser refuses the line, even when help is on it.
  if (!ParseCommandLine(arguments, rules, commandLine, error, where)) return false;
  const auto find = [&table](const std::string& name) {
    return std::find_if(table.begin(), table.end(),
                        [&name](const Option& option) { return option.name == name; });
  };
  const bool help = commandLine.Has("help") && find("help") != table.end();
  std::set<std::string> given;
  for (const auto& [name, value] : commandLine.options) {
    if (help && name != "help") continue;
    // The rules came from this same table, so a parsed name is expected to be found in it. A
    // refusal stops here, but the effects of options applied earlier on the line remain.
    if (!find(name)->apply(value, error)) return false;
    given.insert(name);
  }
  parsed.positionals = commandLine.positionals;
  parsed.given = std::move(given);
  return true;
}

// Parses into a local result so that `positionals` keeps its old content when the parse fails.
bool ParseOptions(const std::vector<std::string>& arguments, const std::vector<Option>& table,
                  std::vector<std::string>& positionals, std::string& error, Positionals where) {
  ParsedOptions parsed;
  if (!ParseOptions(arguments, table, parsed, error, where)) return false;
  positionals = std::move(parsed.positionals);
  return true;
}

}  // namespace qv::cli
