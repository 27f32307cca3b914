// Finding the command of "sh -c", shared by the recording shells of the
// sandbox and of the emulated board.
#pragma once

#include <cstring>

namespace qv::sandbox::standin {

// The command string of "sh [options] -c command [name [args]]", or null.
// Options before it are skipped; "-o" and "+o" take a value of their own.
inline const char* FindCommandString(int argc, char** argv) {
  bool commandOption = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "--") == 0 || std::strcmp(argument, "-") == 0) {
      return commandOption && i + 1 < argc ? argv[i + 1] : nullptr;
    }
    if (argument[0] != '-' && argument[0] != '+') return commandOption ? argument : nullptr;
    if (argument[0] == '-' && std::strchr(argument + 1, 'c') != nullptr) commandOption = true;
    if (std::strchr(argument + 1, 'o') != nullptr) ++i;
  }
  return nullptr;
}

}  // namespace qv::sandbox::standin
