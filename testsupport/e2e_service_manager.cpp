// A stand-in for the device's service manager, for the end-to-end tests: it
// runs until it receives SIGINT, which it records. A shell script cannot do
// this job, since a shell started as a background job has SIGINT ignored and
// may not trap it; a program may always install its own handler.
//
// Usage: service-manager READY_FILE RECORD_FILE
// Creates READY_FILE once the handler is in place; on SIGINT writes "SIGINT"
// to RECORD_FILE and exits 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

bool WriteFile(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const auto length = static_cast<ssize_t>(std::strlen(text));
  const bool written = write(fd, text, static_cast<size_t>(length)) == length;
  return close(fd) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  // Blocked until sigsuspend, so a SIGINT between the test and the wait is
  // not lost.
  if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) return 2;
  if (sigaction(SIGINT, &action, nullptr) != 0) return 2;
  if (!WriteFile(argv[1], "ready\n")) return 2;

  sigset_t waitMask;
  sigemptyset(&waitMask);
  while (!interrupted) sigsuspend(&waitMask);
  return WriteFile(argv[2], "SIGINT\n") ? 0 : 2;
}
