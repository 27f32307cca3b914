#include "driver/command_runner.h"

#include <cstdlib>

namespace qv::upgrader {

int CommandRunner::Run(const std::string& commandLine) {
  // Emptying a stream that is still empty changes nothing, so the first
  // command needs no special case.
  stream.str(std::string());
  stream << commandLine;
  if (!stream) {
    // The stream could not grow (memory ran out) and holds only part of the
    // line: running that part could do something else entirely.
    stream.clear();
    return -1;
  }
  return std::system(stream.str().c_str());
}

}  // namespace qv::upgrader
