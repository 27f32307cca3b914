// upgrade-package verify: the device's checks, offered to the producer.
#include <iostream>

#include "cli/command_line.h"
#include "package/upgrade_file.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/package_check.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

constexpr const char* kVerifyHelp = R"(Usage: upgrade-package verify [--verbose] PACKAGE...

Checks each PACKAGE exactly as the device does before it unpacks one: the
outer header's identity and digest, then every inner file's header and the
digest over that header and its payload, up to the end the outer fileSize
gives. A good package is reported on standard output; a bad one on standard
error with the reason the device would log, e.g.

  upgrade-package: bad.pkg: Header MD5 check failed (inner file 1)

The exit status is 0 when every PACKAGE is good, 1 when any is bad.
  --verbose   show the device reader's progress lines on standard error
  --help      show this help
)";

}  // namespace

int RunVerify(const std::vector<std::string>& arguments) {
  cli::ParsedCommandLine commandLine;
  std::string error;
  if (!cli::ParseCommandLine(arguments, {{"help", false}, {"verbose", false}}, commandLine,
                             error)) {
    return UsageError("verify", error);
  }
  if (commandLine.Has("help")) {
    std::cout << kVerifyHelp;
    return cli::kExitSuccess;
  }
  if (commandLine.positionals.empty()) return UsageError("verify", "missing PACKAGE");

  int status = cli::kExitSuccess;
  for (const std::string& path : commandLine.positionals) {
    qv::upgradeFile::UpgradeFile reader(path);
    if (VerifyPackage(reader, commandLine.Has("verbose"))) {
      std::cout << path << ": valid, " << reader.InnerFileCount()
                << (reader.InnerFileCount() == 1 ? " inner file, " : " inner files, ")
                << AcceptedLength(reader) << " bytes" << std::endl;
    } else {
      ReportError(path + ": " + DescribeFailure(reader));
      status = cli::kExitFailure;
    }
  }
  return status;
}

}  // namespace qv::tools
