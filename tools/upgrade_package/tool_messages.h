// The one form of upgrade-package's error lines: "upgrade-package: <text>",
// one line on standard error.
#pragma once

#include <string>

namespace qv::tools {

void ReportError(const std::string& message);
// "upgrade-package: warning: <text>", for what does not stop the command.
void ReportWarning(const std::string& message);

// Reports a usage error of `subcommand` ("" for the tool itself) with a
// pointer to its help, and returns the usage exit status.
int UsageError(const std::string& subcommand, const std::string& message);

}  // namespace qv::tools
