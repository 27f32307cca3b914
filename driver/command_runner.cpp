#include "driver/command_runner.h"

#include <cstdlib>

namespace qv::upgrader {

int CommandRunner::Run(const std::string& commandLine) {
  // Emptying a stream that is still empty changes nothing, so the first
  // command needs no special case.
  stream.str(std::string());
  stream << commandLine;
  return std::system(stream.str().c_str());
}

}  // namespace qv::upgrader
