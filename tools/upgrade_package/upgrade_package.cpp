// The tool's top level: picks the subcommand.
#include <iostream>

#include "cli/command_line.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/tool_messages.h"

#ifndef QV_VERSION
#define QV_VERSION "unknown"
#endif

namespace qv::tools {

namespace {

constexpr const char* kToolHelp = R"(Usage: upgrade-package COMMAND [ARGUMENT]...

Builds and inspects the device's upgrade packages.

Commands:
  create OUTPUT FILE...          write a package holding FILE... as its inner files
                                 (signed with --key KEY)
  info PACKAGE                   show every header field, offset, size and digest,
                                 and the signature block
  list PACKAGE                   one line per inner file: position, use, size, textA
  verify PACKAGE...              check a package as the device does, and what it
                                 needs (and its signature with --public-key PUB)
  extract PACKAGE POSITION DEST  copy one inner file's payload out of a package
  extract PACKAGE --all DIR      copy every inner file out, as DIR/<position>-<use>
  keygen KEY                     make a signing key pair: KEY and KEY.pub
  sign --key KEY PACKAGE         give PACKAGE a signature block (--append: add a
                                 signature to the one it has)
  signing-message PACKAGE        write the 52 bytes an external signer signs
  attach-signature --public-key PUB --signature SIG PACKAGE
                                 add a signature made outside this tool
  upgrader-info PROGRAM          what an upgrader program is: architecture, linking,
                                 and the keys a signing build trusts

"upgrade-package COMMAND --help" describes each command. Errors are reported
on standard error as one line each. Exit status: 0 success, 1 a bad package
or a file that could not be read or written, 2 a usage error.

Options:
  --help      show this help
  --version   show the version
)";

struct Subcommand {
  const char* name;
  int (*run)(const std::vector<std::string>&);
};

constexpr Subcommand kSubcommands[] = {{"create", RunCreate},
                                       {"info", RunInfo},
                                       {"list", RunList},
                                       {"verify", RunVerify},
                                       {"extract", RunExtract},
                                       {"keygen", RunKeygen},
                                       {"sign", RunSign},
                                       {"signing-message", RunSigningMessage},
                                       {"attach-signature", RunAttachSignature},
                                       {"upgrader-info", RunUpgraderInfo}};

}  // namespace

int RunUpgradePackage(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return UsageError("", "missing COMMAND");
  const std::string& command = arguments.front();
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kToolHelp;
    return cli::kExitSuccess;
  }
  if (command == "--version") {
    std::cout << "upgrade-package " << QV_VERSION << std::endl;
    return cli::kExitSuccess;
  }
  for (const Subcommand& subcommand : kSubcommands) {
    if (command == subcommand.name) {
      return subcommand.run(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    }
  }
  return UsageError(
      "", (command.rfind("-", 0) == 0 ? "unknown option " : "unknown command ") + command);
}

}  // namespace qv::tools
