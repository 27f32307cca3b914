#include "driver/command_runner.h"

#include "driver/timed_command.h"
#include "fileutil/shell_command.h"

namespace qv::upgrader {

bool CommandRunner::Assemble(const std::string& commandLine) {
  // Emptying a stream that is still empty changes nothing, so the first
  // command needs no special case.
  stream.str(std::string());
  stream << commandLine;
  if (!stream) {
    // The stream could not grow (memory ran out) and holds only part of the
    // line: running that part could do something else entirely.
    stream.clear();
    return false;
  }
  return true;
}

int CommandRunner::Run(const std::string& commandLine) {
  if (!Assemble(commandLine)) return -1;
  return utils::RunShellCommand(stream.str().c_str());
}

int CommandRunner::Run(const std::string& commandLine, unsigned timeoutSeconds, bool& timedOut) {
  if (timeoutSeconds == 0) return Run(commandLine);
  if (!Assemble(commandLine)) return -1;
  return RunTimedShellCommand(stream.str().c_str(), timeoutSeconds, timedOut);
}

}  // namespace qv::upgrader
