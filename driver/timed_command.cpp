/*
 * Runs a shell command in its own process group and polls for its end until a deadline on the
 * monotonic clock, then kills the group and reaps the shell. Interrupts are ignored from before
 * the fork until the function returns, and the child puts the saved dispositions back before it
 * executes the shell, because ignored signals stay ignored across exec.
 */
#include "driver/timed_command.h"

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace qv::upgrader {

namespace {

// How often the wait looks whether the command has ended.
constexpr long kPollNanoseconds = 20 * 1000 * 1000;

long long MonotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Ignores SIGINT and SIGQUIT for as long as it lives.
class IgnoredInterrupts {
 public:
  IgnoredInterrupts() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &interrupt_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
  }
  ~IgnoredInterrupts() {
    ::sigaction(SIGINT, &interrupt_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  IgnoredInterrupts(const IgnoredInterrupts&) = delete;
  IgnoredInterrupts& operator=(const IgnoredInterrupts&) = delete;

  const struct sigaction& Interrupt() const { return interrupt_; }
  const struct sigaction& Quit() const { return quit_; }

 private:
  struct sigaction interrupt_ {};
  struct sigaction quit_ {};
};

}  // namespace

// `timedOut` is only ever set to true here, so the caller must start it as false.
int RunTimedShellCommand(const char* commandLine, unsigned timeoutSeconds, bool& timedOut) {
  const IgnoredInterrupts ignored;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::setpgid(0, 0);
    ::sigaction(SIGINT, &ignored.Interrupt(), nullptr);
    ::sigaction(SIGQUIT, &ignored.Quit(), nullptr);
    ::execl("/bin/sh", "sh", "-c", commandLine, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Also here, so that the group exists before any kill, whichever of the
  // two processes runs first.
  ::setpgid(child, child);

  // Widened before multiplying: as a 32-bit unsigned product, 4294968 seconds would already wrap.
  const long long deadline =
      MonotonicMilliseconds() + static_cast<long long>(timeoutSeconds) * 1000;
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) return status;
    if (ended < 0 && errno != EINTR) return -1;
    // Checked after the poll, so even a limit of 0 looks at the child once.
    if (MonotonicMilliseconds() >= deadline) break;
    const timespec pause{0, kPollNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
  timedOut = true;
  ::kill(-child, SIGKILL);
  // Reaps the shell, leaving no zombie. If it ended by itself just after the last poll, this is
  // its own exit status although `timedOut` is true.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace qv::upgrader
