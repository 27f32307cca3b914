// The device's /bin/sh: records the command line of every "sh -c" call,
// byte for byte, then hands the unchanged arguments to busybox's shell.
// Scripts started through "#!/bin/sh" and "sh script" leave no record.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sandbox/record_log.h"
#include "sandbox/standin/stand_ins.h"

namespace qv::sandbox::standin {
namespace {

// The command string of "sh [options] -c command [name [args]]", or null.
// Options before it are skipped; "-o" and "+o" take a value of their own.
const char* FindCommandString(int argc, char** argv) {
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

}  // namespace

int RunShellRecorder(int argc, char** argv) {
  const char* command = FindCommandString(argc, argv);
  if (command != nullptr) AppendRecord(kShellRecordFile, command, std::strlen(command));
  execv(kBusyboxShellPath, argv);
  std::fprintf(stderr, "sh: cannot start %s: %s\n", kBusyboxShellPath, std::strerror(errno));
  return 127;
}

}  // namespace qv::sandbox::standin
