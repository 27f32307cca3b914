// The driver's command runner: every command line of a run is assembled in
// one string stream, which is emptied before each new command, and handed to
// the shell, which is waited for.
#pragma once

#include <sstream>
#include <string>

namespace qv::upgrader {

class CommandRunner {
 public:
  CommandRunner() = default;
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Runs `commandLine` through the shell and waits for it. Returns what
  // `system` returned: -1 when the shell could not be started, otherwise
  // the wait status of the shell. Also -1, and nothing run, when the stream
  // could not take the whole line (memory ran out).
  int Run(const std::string& commandLine);

  // As Run, but when `timeoutSeconds` is not 0 the line is run with that
  // time limit (driver/timed_command.h); `timedOut` tells whether it was
  // reached. With 0 it is Run.
  int Run(const std::string& commandLine, unsigned timeoutSeconds, bool& timedOut);

 private:
  // False, with the stream emptied, when it could not take the whole line.
  bool Assemble(const std::string& commandLine);

  std::ostringstream stream;
};

}  // namespace qv::upgrader
