/*
 * Blocks until the shell ends and passes system's result back unchanged.
 */
#include "fileutil/shell_command.h"

#include <cstdlib>

namespace qv::upgrader::utils {

int RunShellCommand(const char* commandLine) { return std::system(commandLine); }

}  // namespace qv::upgrader::utils
