// A shell command with a time limit, for the validator of a build made with
// -DQV_VALIDATOR_TIMEOUT_SECONDS: `system` waits for ever, and a validator
// that never ends would keep the feeder running and the device from ever
// resetting.
#pragma once

namespace qv::upgrader {

// Runs "/bin/sh -c <commandLine>" in a process group of its own (fork,
// setpgid(0, 0), exec) and waits for it for at most `timeoutSeconds`.
// Returns its wait status, as `system` would, or -1 when it could not be
// started. After the time limit its whole process group (never the
// caller's) gets SIGKILL, `timedOut` is set to true, and the status of the
// killed shell is returned. SIGINT and SIGQUIT are ignored while waiting,
// as `system` does.
int RunTimedShellCommand(const char* commandLine, unsigned timeoutSeconds, bool& timedOut);

}  // namespace qv::upgrader
