// upgrade-package verify: the device's checks, offered to the producer,
// and what the device needs beyond them.
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/command_line.h"
#include "package/upgrade_file.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/device_checks.h"
#include "tools/upgrade_package/json_output.h"
#include "tools/upgrade_package/package_check.h"
#include "tools/upgrade_package/package_file.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

constexpr const char* kVerifyHelp =
    R"(Usage: upgrade-package verify [OPTION]... PACKAGE...

Checks each PACKAGE exactly as the device does before it unpacks one: the
outer header's identity and digest, then every inner file's header and the
digest over that header and its payload, up to the end the outer fileSize
gives. Then checks what the device needs beyond the format: at least 5 inner
files; positions 2, 3 and 4 together fit its 30M RAM disk (in 4 KiB pages);
the validator at position 2 is a program it can run (a "#!" script or an ELF
executable for 32-bit ARM).

A good package is reported on standard output; a bad one on standard error,
one line per reason, with the reason the device would log, e.g.

  upgrade-package: bad.pkg: Header MD5 check failed (inner file 1)
  upgrade-package: two.pkg: 2 inner files: the device needs 5

The exit status is 0 when every PACKAGE is good, 1 when any is bad.

Options:
  --format-only   check the package format alone, not what the device needs
  --json          a JSON array instead, one object per PACKAGE: "package",
                  "valid", "formatValid", "reasons" (every reason it is not
                  valid), "length" (well-formed packages) and "innerFiles",
                  objects with "position", "use", "offset" and "size"
  --verbose       show the device reader's progress lines on standard error
  --help          show this help
)";

struct Verdict {
  bool formatValid = false;
  std::vector<std::string> reasons;
};

Verdict Verify(qv::upgradeFile::UpgradeFile& reader, bool formatOnly, bool verbose) {
  Verdict verdict;
  std::string error;
  if (!CheckPackageFile(reader.Path(), error)) {
    verdict.reasons.push_back(error);
    return verdict;
  }
  verdict.formatValid = VerifyPackage(reader, verbose);
  if (!verdict.formatValid) {
    verdict.reasons.push_back(reader.Path() + ": " + DescribeFailure(reader));
    return verdict;
  }
  if (formatOnly) return verdict;
  std::vector<std::string> problems;
  if (!CheckForDevice(reader, problems, error)) {
    verdict.reasons.push_back(error);
    return verdict;
  }
  for (const std::string& problem : problems)
    verdict.reasons.push_back(reader.Path() + ": " + problem);
  return verdict;
}

nlohmann::ordered_json VerdictJson(const qv::upgradeFile::UpgradeFile& reader,
                                   const Verdict& verdict) {
  nlohmann::ordered_json document;
  PutPath(document, "package", reader.Path());
  document["valid"] = verdict.reasons.empty();
  document["formatValid"] = verdict.formatValid;
  document["reasons"] = verdict.reasons;
  if (verdict.formatValid) document["length"] = AcceptedLength(reader);
  auto innerFiles = nlohmann::ordered_json::array();
  for (std::size_t position = 0; position < reader.InnerFileCount(); ++position) {
    nlohmann::ordered_json entry;
    entry["position"] = position;
    entry["use"] = InnerFileUse(position);
    entry["offset"] = reader.PayloadOffsets()[position];
    entry["size"] = reader.InnerFileAt(position).FileSize();
    innerFiles.push_back(std::move(entry));
  }
  document["innerFiles"] = std::move(innerFiles);
  return document;
}

}  // namespace

int RunVerify(const std::vector<std::string>& arguments) {
  cli::ParsedCommandLine commandLine;
  std::string error;
  if (!cli::ParseCommandLine(
          arguments, {{"help", false}, {"verbose", false}, {"format-only", false}, {"json", false}},
          commandLine, error)) {
    return UsageError("verify", error);
  }
  if (commandLine.Has("help")) {
    std::cout << kVerifyHelp;
    return cli::kExitSuccess;
  }
  if (commandLine.positionals.empty()) return UsageError("verify", "missing PACKAGE");
  const bool json = commandLine.Has("json");
  const bool formatOnly = commandLine.Has("format-only");

  int status = cli::kExitSuccess;
  auto documents = nlohmann::ordered_json::array();
  for (const std::string& path : commandLine.positionals) {
    qv::upgradeFile::UpgradeFile reader(path);
    const Verdict verdict = Verify(reader, formatOnly, commandLine.Has("verbose"));
    if (!verdict.reasons.empty()) status = cli::kExitFailure;
    if (json) {
      documents.push_back(VerdictJson(reader, verdict));
    } else if (verdict.reasons.empty()) {
      std::cout << path << (formatOnly ? ": valid format, " : ": valid, ")
                << reader.InnerFileCount()
                << (reader.InnerFileCount() == 1 ? " inner file, " : " inner files, ")
                << AcceptedLength(reader) << " bytes" << std::endl;
    } else {
      for (const std::string& reason : verdict.reasons) ReportError(reason);
    }
  }
  if (json) std::cout << DumpJson(documents) << std::flush;
  return status;
}

}  // namespace qv::tools
