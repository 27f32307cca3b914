// The device's /bin/sh: records the command line of every "sh -c" call,
// byte for byte, then hands the unchanged arguments to busybox's shell.
// Scripts started through "#!/bin/sh" and "sh script" leave no record.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sandbox/record_log.h"
#include "sandbox/standin/shell_command_string.h"
#include "sandbox/standin/stand_ins.h"

namespace qv::sandbox::standin {

int RunShellRecorder(int argc, char** argv) {
  const char* command = FindCommandString(argc, argv);
  if (command != nullptr) AppendRecord(kShellRecordFile, command, std::strlen(command));
  execv(kBusyboxShellPath, argv);
  std::fprintf(stderr, "sh: cannot start %s: %s\n", kBusyboxShellPath, std::strerror(errno));
  return 127;
}

}  // namespace qv::sandbox::standin
