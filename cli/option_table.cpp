#include "cli/option_table.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace qv::cli {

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

Option Repeated(const std::string& name, std::vector<std::string>& values) {
  return {name, true, 0, [&values](const std::string& text, std::string&) {
            values.push_back(text);
            return true;
          }};
}

Option Once(const std::string& name,
            std::function<bool(const std::string& value, std::string& error)> apply) {
  // Shared by the copies of the option the table may make.
  auto seen = std::make_shared<bool>(false);
  return {name, true, 0, [name, apply, seen](const std::string& text, std::string& error) {
            if (*seen) {
              error = "--" + name + " given twice";
              return false;
            }
            *seen = true;
            return apply(text, error);
          }};
}

Option DeferredOptions::Defer(const Option& option) {
  Option deferred = option;
  deferred.apply = [this, apply = option.apply](const std::string& value, std::string&) {
    given.emplace_back(apply, value);
    return true;
  };
  return deferred;
}

bool DeferredOptions::Apply(std::string& error) const {
  for (const auto& [apply, value] : given) {
    if (!apply(value, error)) return false;
  }
  return true;
}

bool ParseOptions(const std::vector<std::string>& arguments, const std::vector<Option>& table,
                  std::vector<std::string>& positionals, std::string& error, Positionals where) {
  std::vector<OptionRule> rules;
  for (const Option& option : table) {
    rules.push_back({option.name, option.takesValue, option.shortName});
  }
  ParsedCommandLine commandLine;
  if (!ParseCommandLine(arguments, rules, commandLine, error, where)) return false;
  const auto find = [&table](const std::string& name) {
    return std::find_if(table.begin(), table.end(),
                        [&name](const Option& option) { return option.name == name; });
  };
  const bool help = commandLine.Has("help") && find("help") != table.end();
  for (const auto& [name, value] : commandLine.options) {
    if (help && name != "help") continue;
    if (!find(name)->apply(value, error)) return false;
  }
  positionals = commandLine.positionals;
  return true;
}

}  // namespace qv::cli
