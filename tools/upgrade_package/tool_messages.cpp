/*
 * Formats the tool's error and warning lines and sends them to standard error.
 */
#include "tools/upgrade_package/tool_messages.h"

#include <iostream>

#include "cli/command_line.h"

namespace qv::tools {

void ReportError(const std::string& message) {
  // Pushes out pending normal output first, so the two streams keep their order on a shared
  // terminal.
  std::cout.flush();
  std::cerr << "upgrade-package: " << message << std::endl;
}

void ReportWarning(const std::string& message) { ReportError("warning: " + message); }

int UsageError(const std::string& subcommand, const std::string& message) {
  // For `sign`, the pointer reads "(see upgrade-package sign --help)".
  const std::string helpCommand =
      subcommand.empty() ? "upgrade-package --help" : "upgrade-package " + subcommand + " --help";
  // A suggestion ("did you mean '--strict'?") is pointer enough.
  const bool suggests = !message.empty() && message.back() == '?';
  ReportError((subcommand.empty() ? "" : subcommand + ": ") + message +
              (suggests ? "" : " (see " + helpCommand + ")"));
  return cli::kExitUsage;
}

}  // namespace qv::tools
