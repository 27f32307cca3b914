// The device's stand-in programs, gathered in one statically linked binary
// that is installed under several names: the recording /bin/sh, pkill and
// watchdog. Each entry point returns the process's exit status (the shell
// recorder only returns when it cannot hand over to busybox).
#pragma once

namespace qv::sandbox::standin {

// Appends one record to the record file at `path`. Failures are ignored: a
// missing record shows up in the test that expected it.
void AppendRecord(const char* path, const char* payload, unsigned long length);

int RunShellRecorder(int argc, char** argv);
int RunPkill(int argc, char** argv);
int RunWatchdog(int argc, char** argv);

}  // namespace qv::sandbox::standin
