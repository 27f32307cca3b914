// The one way the program hands a command line to the shell, for the
// driver's command runner and the cleanup alike.
#pragma once

#include <cstdlib>

namespace qv::upgrader::utils {

// Runs `commandLine` with `system` and waits for it: -1 when the shell could
// not be started, otherwise the shell's wait status.
inline int RunShellCommand(const char* commandLine) { return std::system(commandLine); }

}  // namespace qv::upgrader::utils
