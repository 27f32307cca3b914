// The board's /bin/sh in a rehearsal: records the command line of every
// "sh -c" call, in order, then hands the unchanged arguments to dash (the
// board's shell, at /bin/dash). Each record is the command's bytes and a NUL,
// appended in one write to /rehearsal/records/shell, which the board's
// start-up reads back after the run. Scripts started through "#!/bin/sh"
// leave no record. A record that cannot be written never stops the command.
//
// The process keeps its name: the kernel names a process after the file it
// executes, so a script "#!/bin/sh" at /tmp/feeder is "feeder" until this
// program would exec /bin/dash and make it "dash", and the hand-off's
// "pkill -9 'feeder'" would miss it. So dash is started through a link named
// after the process, /rehearsal/shells/NAME.
//
// In a power-cut campaign (/rehearsal/campaign present) each "sh -c" command
// is also marked at its start and its end (board/mark.h): dash then runs in
// a child, and this process waits for it and ends as it ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/mark.h"
#include "sandbox/standin/shell_command_string.h"

namespace {

constexpr char kRecordFile[] = "/rehearsal/records/shell";
constexpr char kShell[] = "/bin/dash";
constexpr char kShellLinks[] = "/rehearsal/shells";

// A path that runs dash under the process's own name, or dash's own path.
std::string ShellUnderOwnName() {
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return kShell;
  const std::string own(name);
  if (own.empty() || own == "." || own == ".." || own.find('/') != std::string::npos) return kShell;
  ::mkdir(kShellLinks, 0755);
  const std::string link = std::string(kShellLinks) + "/" + own;
  // EEXIST: another shell of the same name made it first.
  if (::symlink(kShell, link.c_str()) != 0 && errno != EEXIST) return kShell;
  return link;
}

// Runs `shell` in a child between two marks; returns only on a failed fork.
void RunMarked(const std::string& shell, const char* command, char** argv) {
  std::string label = "command " + std::string(command).substr(0, 200);
  for (char& c : label) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  qv::board::Mark(label);
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::execv(shell.c_str(), argv);
    ::execv(kShell, argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  qv::board::Mark("end " + label);
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

int main(int argc, char** argv) {
  const char* command = qv::sandbox::standin::FindCommandString(argc, argv);
  if (command != nullptr) {
    const int fd = ::open(kRecordFile, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      std::string record(command);
      record.push_back('\0');
      // One write with O_APPEND: records of concurrent shells never mix.
      const ssize_t written = ::write(fd, record.data(), record.size());
      (void)written;
      ::close(fd);
    }
  }
  const std::string shell = ShellUnderOwnName();
  if (command != nullptr && ::access("/rehearsal/campaign", F_OK) == 0) {
    RunMarked(shell, command, argv);
  }
  ::execv(shell.c_str(), argv);
  ::execv(kShell, argv);
  std::fprintf(stderr, "sh: cannot start %s: %s\n", kShell, std::strerror(errno));
  return 127;
}
