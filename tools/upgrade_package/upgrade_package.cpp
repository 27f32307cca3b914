// The tool's top level: picks the subcommand.
#include <iostream>

#include "cli/command_line.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/tool_messages.h"

#ifndef QV_VERSION
// A build may define the version itself; this fallback keeps --version working without it.
#define QV_VERSION "unknown"
#endif

namespace qv::tools {

namespace {

// A raw string, printed exactly as laid out here: the backslashes in the example stay visible for
// the shell, and line breaks need no escapes. A command added to the table below needs its own
// entry here, as this text is not built from the table.
constexpr const char* kToolHelp = R"(Usage: upgrade-package COMMAND [ARGUMENT]...

Builds and inspects the device's upgrade packages.

Commands:
  create --validator FILE --kernel FILE --database FILE OUTPUT
                                 write a package: the validator, kernel image
                                 and file-system database at positions 2, 3
                                 and 4 (signed with --key KEY)
  create OUTPUT FILE...          the same, FILE... as inner files 0, 1, 2...
  info PACKAGE...                show every header field, offset, size and
                                 digest, and the signature block
  list PACKAGE                   one line per inner file: position, use, size, textA
  verify PACKAGE...              check a package as the device does, and what it
                                 needs (and its signature with --public-key PUB)
  extract PACKAGE POSITION DEST  copy one inner file's payload out of a package
                                 (DEST - for standard output)
  extract PACKAGE --all DIR      copy every inner file out, as DIR/<position>-<use>
  keygen KEY                     make a signing key pair: NAME.pem and NAME.pub
  sign --key KEY PACKAGE         give PACKAGE a signature block (--append: add a
                                 signature to the one it has)
  signing-message PACKAGE        write the 84 bytes an external signer signs
  attach-signature --public-key PUB --signature SIG --signing-message MSG PACKAGE
                                 add a signature made outside this tool
  upgrader-info PROGRAM          what an upgrader program is: architecture, linking,
                                 and the keys a signing build trusts
  help COMMAND                   describe COMMAND, as COMMAND --help does

"upgrade-package COMMAND --help" describes each command. Errors are reported
on standard error as one line each.

Options:
  -h, --help  show this help
  --version   show the version

Exit status:
  0  success
  1  a bad package, or a file that could not be read or written
  2  a usage error: an unknown command or option, a missing or bad argument

Examples:
  upgrade-package keygen release.pem
  upgrade-package create --validator fs-validator --kernel zImage \
      --database filesystem.db --text-a 1.2.3 \
      --key release.pem --security-version 1 --device-class acme-gw200 fw.pkg
  upgrade-package verify --public-key release.pub --device-class acme-gw200 fw.pkg
  upgrade-package info fw.pkg
  upgrade-package extract fw.pkg kernel - | md5sum
)";

// Each handler receives the arguments after its own name, and its result becomes the result of
// RunUpgradePackage.
struct Subcommand {
  const char* name;
  int (*run)(const std::vector<std::string>&);
};

// The single list behind both dispatch and spelling suggestions. `help` is not in it because
// RunUpgradePackage handles that word itself, so it is never suggested as a command.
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

// `arguments` starts with the command, without the program's name. Requests for the tool's own
// help and version are answered first, then a subcommand is looked up, and only a name that
// matches nothing reaches the suggestions at the end.
int RunUpgradePackage(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return UsageError("", "missing COMMAND");
  const std::string& command = arguments.front();
  // The size test comes before arguments[1] is read, so a bare `help` is accepted without reading
  // past the end.
  const bool toolHelp = command == "--help" || command == "-h" ||
                        (command == "help" && (arguments.size() == 1 || arguments[1] == "--help" ||
                                               arguments[1] == "-h"));
  if (toolHelp) {
    std::cout << kToolHelp;
    return cli::kExitSuccess;
  }
  if (command == "--version") {
    std::cout << "upgrade-package " << QV_VERSION << std::endl;
    return cli::kExitSuccess;
  }
  std::vector<std::string> names;
  for (const Subcommand& subcommand : kSubcommands) names.push_back(subcommand.name);
  // "help COMMAND" is "COMMAND --help".
  const bool help = command == "help";
  // `help sign` has two arguments and passes; `help sign info` has three and is refused.
  if (help && arguments.size() > 2) return UsageError("", "help takes one COMMAND");
  // arguments[1] exists here, since a lone `help` has already returned with the tool's help.
  const std::string& name = help ? arguments[1] : command;
  for (const Subcommand& subcommand : kSubcommands) {
    if (name != subcommand.name) continue;
    // The subcommand prints its own help, so `help sign` and `sign --help` run the same code.
    if (help) return subcommand.run({"--help"});
    // Drops the command name: `info a.pkg b.pkg` passes on the two paths, and a bare `info` passes
    // an empty list for the subcommand to judge.
    return subcommand.run(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  }
  // Tests for a leading dash. A word after `help` gets here too, so `help --foo` is reported as an
  // unknown option.
  if (name.rfind("-", 0) == 0) {
    const std::string nearest =
        cli::NearestName(name.substr(name.find_first_not_of('-')), {"help", "version"});
    if (!nearest.empty()) {
      // The line already ends in a suggestion, so it is reported without a pointer to the help,
      // but with the same exit status as UsageError gives.
      ReportError("unknown option '" + name + "'; did you mean '--" + nearest + "'?");
      return cli::kExitUsage;
    }
    return UsageError("", "unknown option " + name);
  }
  // Only names from the table are compared, and an empty result means that none is close enough to
  // suggest.
  const std::string nearest = cli::NearestName(name, names);
  if (!nearest.empty()) {
    ReportError("unknown command '" + name + "'; did you mean '" + nearest + "'?");
    return cli::kExitUsage;
  }
  // With no suggestion to offer, the message gets the pointer to the tool's general help instead.
  return UsageError("", "unknown command " + name);
}

}  // namespace qv::tools
