// upgrade-package upgrader-info: what an upgrader program is, read from its
// file without running it.
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/command_line.h"
#include "cli/option_table.h"
#include "tools/common/program_facts.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/json_output.h"
#include "tools/upgrade_package/package_report.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

// Reads the facts of one program file and prints them as a sentence or as one JSON object, without
// starting the program. RunUpgraderInfo settles the options, the help and the operand count first,
// so the file is only touched once the command line is known to be good. ReadProgramFacts then
// fills a single ProgramFacts, and both forms of output are made from it: the sentence by
// DescribeProgram, the JSON field by field. A command line mistake ends in UsageError, a failed
// read in kExitFailure.
constexpr const char* kUpgraderInfoHelp =
    R"(Usage: upgrade-package upgrader-info [OPTION]... PROGRAM

Tells what the upgrader program PROGRAM is, read from the file without
running it: its architecture, whether it is linked statically, and whether
it is a default build (no trusted keys, any well-formed package installs) or
a signing build, with the ids of the keys it trusts (16 hex digits, as
"upgrade-package info" shows a signature's key id), the lowest security
version it installs and the device class its packages must name, e.g.

  build/arm-gnueabi-signing-static/driver/upgrader: ARM 32-bit, static,
  signing build (trusts f350e9dad0bcbf93, acba3968c4edf22f; minimum security
  version 3; device class qv-test-board; stored floor
  /etc/upgrade_security_version)

and what the program keeps on the device: a signing build's stored
security floor, and, in any build configured with them, the outcome record
("; outcome record PATH") and, for a default build, the validator's facts
("; validator facts"). A signing build, and a default build that keeps a
record or gives the facts, carries these in its file, as an ELF note
written when it was built ("QvUpgrader" in section .note.qv.build), which
strip and the linker's --gc-sections keep. The exit status is 1 when PROGRAM cannot be
read, is not an ELF program, or its note is damaged.

Options:
  --json      one JSON object instead: "path", "architecture", "linking"
              ("static" or "dynamic"), "signingBuild", "trustedKeyIds" (an
              array, empty for a default build), "minimumSecurityVersion"
              (null for a default build), when the build has one,
              "deviceClass", and "securityVersionFile" (a signing build's
              stored floor, "" for none; else null), "outcomeFile" (null
              for none) and "validatorFacts" (true when a default build
              gives them; a signing build always does)
  -h, --help  show this help
)";

}  // namespace

int RunUpgraderInfo(const std::vector<std::string>& arguments) {
  bool help = false;
  bool json = false;
  std::vector<std::string> positionals;
  std::string error;
  if (!cli::ParseOptions(arguments, {cli::Flag("help", help, 'h'), cli::Flag("json", json)},
                         positionals, error)) {
    return UsageError("upgrader-info", error);
  }
  if (help) {
    std::cout << kUpgraderInfoHelp;
    return cli::kExitSuccess;
  }
  // Counted after the help test, so --help alone is not refused for lacking a PROGRAM.
  if (positionals.size() != 1) {
    return UsageError("upgrader-info",
                      positionals.empty() ? "missing PROGRAM" : "expected one PROGRAM");
  }
  const std::string& path = positionals.front();
  ProgramFacts facts;
  // The error text already names the program, so it is reported without adding the path again.
  if (!ReadProgramFacts(path, facts, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  if (!json) {
    std::cout << path << ": " << DescribeProgram(facts) << std::endl;
    return cli::kExitSuccess;
  }
  // ordered_json keeps the order of insertion, so the assignments below also fix the order of the
  // keys in the output.
  nlohmann::ordered_json document;
  PutPath(document, "path", path);
  document["architecture"] = facts.architecture;
  document["linking"] = facts.statically ? "static" : "dynamic";
  document["signingBuild"] = facts.signingBuild;
  document["trustedKeyIds"] = facts.trustedKeyIds;
  // Both branches are wrapped because the conditional operator needs one common type; a
  // default-constructed value is JSON null. Null keeps a build without a minimum apart from one
  // whose minimum is 0.
  document["minimumSecurityVersion"] = facts.minimumSecurityVersion
                                           ? nlohmann::ordered_json(*facts.minimumSecurityVersion)
                                           : nlohmann::ordered_json();
  // Unlike the fields around it, this key is left out when there is no value, so a reader must
  // test for the key and not for null.
  if (facts.deviceClass) document["deviceClass"] = *facts.deviceClass;
  // The test is for presence, not for emptiness: a signing build without a stored floor holds an
  // empty string and prints "", while an absent value prints null.
  document["securityVersionFile"] = facts.securityVersionFile
                                        ? nlohmann::ordered_json(*facts.securityVersionFile)
                                        : nlohmann::ordered_json();
  document["outcomeFile"] =
      facts.outcomeFile ? nlohmann::ordered_json(*facts.outcomeFile) : nlohmann::ordered_json();
  // A signing build reports true whatever its own validatorFacts field holds.
  document["validatorFacts"] = facts.signingBuild || facts.validatorFacts;
  std::cout << JsonLine(document) << std::flush;
  return cli::kExitSuccess;
}

}  // namespace qv::tools
