/*
 * Runs as the first process of the device and forks everything else in it. RunInit prepares the
 * root, /proc and the background commands in a fixed order, then forks a child that either calls
 * the request's body or executes a program. A close-on-exec pipe tells it whether that start
 * succeeded. Failures in init itself and the normal end both leave through EndInit, which clears
 * the device of processes before it writes the one report to statusFd.
 */
#include "sandbox/device_init.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "sandbox/record_log.h"
#include "sandbox/result_codec.h"

namespace qv::sandbox {
namespace {

using upgrader::utils::ReadAll;
using upgrader::utils::SystemErrorText;
using upgrader::utils::UniqueFd;
using upgrader::utils::WriteAll;

constexpr uint64_t kBlockBytes = 4096;

// Takes up all but `wanted` bytes of "/" with `filler`, an unnamed file
// that the sandbox holds open for the whole run: the device can neither see
// nor delete it.
bool FillRoot(int rootFd, uint64_t wanted, int filler, std::string& error) {
  // Free space moves in whole blocks, so the target is rounded down to one that can be met
  // exactly: 10000 becomes 8192.
  wanted -= wanted % kBlockBytes;
  const uint64_t available = FreeBytes(rootFd);
  if (wanted > available) {
    error = "Couldn't leave " + std::to_string(wanted) + " bytes free on /: only " +
            std::to_string(available) + " bytes are free once the device is populated";
    return false;
  }
  uint64_t size = 0;
  // Resizing the filler can change the free space by more or less than the bytes asked for, as the
  // file system may need blocks for its own records. So the result is measured again and
  // corrected, a limited number of times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const uint64_t now = FreeBytes(rootFd);
    if (now == wanted) return true;
    // With 40960 bytes free and 8192 wanted, an empty filler grows by 32768. If that leaves too
    // little free, the next round cuts the shortfall off its end.
    const int result = now > wanted ? posix_fallocate(filler, static_cast<off_t>(size),
                                                      static_cast<off_t>(now - wanted))
                                    : ftruncate(filler, static_cast<off_t>(size - (wanted - now)));
    // posix_fallocate returns its error number, while ftruncate returns -1 and sets errno, hence
    // the choice in the message below.
    if (result != 0) {
      error =
          SystemErrorText("Couldn't size the filler file on ", "/", now > wanted ? result : errno);
      return false;
    }
    size = now > wanted ? size + (now - wanted) : size - (wanted - now);
  }
  error = "Couldn't make the free space of / exactly " + std::to_string(wanted) + " bytes (it is " +
          std::to_string(FreeBytes(rootFd)) + ")";
  return false;
}

[[noreturn]] void EndInit(const InitContext& context, const std::string& message) {
  // Sent by process 1, this reaches every other process of the namespace but not init itself. The
  // loop then reaps until no child is left, so nothing in the device still runs when the report is
  // written.
  kill(-1, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  WriteAll(context.statusFd, message);
  _exit(0);
}

[[noreturn]] void FailInit(const InitContext& context, const std::string& error) {
  EndInit(context, EncodeInitFailure(error));
}

// The result points into `texts`, which must outlive it and stay unchanged. execve needs the null
// at the end.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void MountDeviceProc(const InitContext& context) {
  const DeviceLayout& layout = *context.request->layout;
  const bool missing = !layout.kernelVersion && !layout.procVersionUnopenable;
  // "subset=pid" leaves out everything but the process directories, so
  // "/proc/version" is absent (a proc file cannot be deleted).
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            missing ? "subset=pid" : nullptr) != 0) {
    FailInit(context, SystemErrorText("Couldn't mount ", "/proc", errno));
  }
  if (context.versionFd < 0) return;
  // After the chroot the file may have no path here, but its open descriptor can still be named
  // through /proc, which therefore has to be mounted first.
  const std::string source = "/proc/self/fd/" + std::to_string(context.versionFd);
  if (mount(source.c_str(), "/proc/version", nullptr, MS_BIND, nullptr) != 0) {
    FailInit(context, SystemErrorText("Couldn't bind over ", "/proc/version", errno));
  }
  // The kernel ignores MS_RDONLY when a bind mount is made, so it takes a second call that
  // remounts it.
  if (!layout.procVersionUnopenable &&
      mount(nullptr, "/proc/version", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    FailInit(context, SystemErrorText("Couldn't make read-only ", "/proc/version", errno));
  }
}

// Starts all commands first and only then waits for their ready files, in order, so a command may
// depend on one listed after it.
void StartBackground(const InitContext& context, int nullFd, std::vector<pid_t>& pids) {
  const DeviceLayout& layout = *context.request->layout;
  for (const std::string& command : layout.backgroundCommands) {
    const pid_t pid = fork();
    if (pid < 0) FailInit(context, SystemErrorText("Couldn't fork for ", command, errno));
    if (pid == 0) {
      setsid();
      // The copies made by dup2 lack the close-on-exec flag, so they survive the execve while
      // `nullFd` itself is closed by it.
      dup2(nullFd, STDIN_FILENO);
      dup2(nullFd, STDOUT_FILENO);
      dup2(nullFd, STDERR_FILENO);
      std::vector<std::string> arguments = {"sh", "-c", command};
      std::vector<std::string> environment = context.environment;
      execve(kBusyboxShellPath, Pointers(arguments).data(), Pointers(environment).data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  std::vector<bool> ended(pids.size(), false);
  for (size_t i = 0; i < layout.backgroundReadyFiles.size(); ++i) {
    const std::string& readyFile = layout.backgroundReadyFiles[i];
    if (readyFile.empty()) continue;
    while (access(readyFile.c_str(), F_OK) != 0) {
      int status = 0;
      pid_t pid;
      // This reaps whichever child has ended, perhaps one whose turn to be waited for comes later,
      // so each end is remembered in `ended`.
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (size_t j = 0; j < pids.size(); ++j) ended[j] = ended[j] || pids[j] == pid;
      }
      // The file is looked for again because the command may have created it and ended since the
      // check above, which counts as ready.
      if (ended[i] && access(readyFile.c_str(), F_OK) != 0) {
        FailInit(context, "Background command \"" + layout.backgroundCommands[i] +
                              "\" ended before creating " + readyFile);
      }
      usleep(2000);
    }
  }
}

[[noreturn]] void RunBody(const InitContext& context) {
  // No execve follows in this process, so close-on-exec never takes effect and the descriptors
  // have to be closed by hand.
  for (int fd : context.sandboxFds) close(fd);
  close(context.statusFd);
  closelog();  // a log connection of the caller would lead outside
  clearenv();
  for (const std::string& variable : context.environment) {
    // Splits at the first equals sign, so "A=b=c" sets A to "b=c".
    const size_t equals = variable.find('=');
    setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
  }
  const int status = (*context.request->body)();
  // _exit leaves buffered output unwritten, so it is flushed here. In return, exit handlers
  // inherited from the caller do not run in this copy.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}

[[noreturn]] void ExecProgram(const InitContext& context, int execErrorFd) {
  const ProgramRun& program = *context.request->program;
  std::vector<std::string> arguments = program.argv;
  if (arguments.empty()) arguments.push_back(program.devicePath);
  std::string path = program.devicePath;
  if (!program.emulatorHostPath.empty()) {
    path = program.emulatorHostPath;
    // With argv {"p", "-v"} the emulator gets "-0", "p", the program's device path and "-v", so
    // the guest still sees "p" as its own name.
    std::vector<std::string> emulated = {path, "-0", arguments[0], program.devicePath};
    emulated.insert(emulated.end(), arguments.begin() + 1, arguments.end());
    arguments = std::move(emulated);
  }
  std::vector<std::string> environment = context.environment;
  // Taken only after the last change to `arguments`, as a change could move the strings. The error
  // text is also built ahead, before any limit applies.
  std::vector<char*> argumentPointers = Pointers(arguments);
  std::vector<char*> environmentPointers = Pointers(environment);
  const std::string startError = "Couldn't start program " + path + ": error: ";
  if (program.addressSpaceLimitBytes) {
    // Last, so that none of the sandbox's own work runs under the limit.
    const rlimit limit = {*program.addressSpaceLimitBytes, *program.addressSpaceLimitBytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
      WriteAll(execErrorFd, SystemErrorText("Couldn't limit the address space of ", path, errno));
      _exit(127);
    }
  }
  execve(path.c_str(), argumentPointers.data(), environmentPointers.data());
  // Under an address-space limit, even this process may have no memory
  // left: the text is finished without allocating.
  const int execError = errno;
  WriteAll(execErrorFd, startError);
  const char* const reason = std::strerror(execError);
  [[maybe_unused]] const ssize_t written = write(execErrorFd, reason, std::strlen(reason));
  _exit(127);
}

}  // namespace

uint64_t FreeBytes(int fd) {
  struct statvfs status;
  if (fstatvfs(fd, &status) != 0) return 0;
  return static_cast<uint64_t>(status.f_bavail) * status.f_bsize;
}

[[noreturn]] void RunInit(const InitContext& context) {
  // If the sandbox process dies, the kernel kills init, and the end of process 1 takes the whole
  // namespace with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Ignored signals and the signal mask are inherited across fork and execve, so both are reset
  // here for everything started later.
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (signalNumber != SIGKILL && signalNumber != SIGSTOP) signal(signalNumber, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (chroot(context.rootPath.c_str()) != 0 || chdir("/") != 0) {
    FailInit(context, SystemErrorText("Couldn't enter the device root ", context.rootPath, errno));
  }
  // Built from inside the root, so no link in the declared tree can lead
  // outside it.
  std::string error;
  if (!PopulateDeviceRoot(*context.plan, error)) FailInit(context, error);
  const DeviceLayout& layout = *context.request->layout;
  // Measured after populating, since the declared files use space too, and before any command runs
  // that could write to the root.
  if (layout.rootFreeBytes) {
    UniqueFd rootFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.Valid()) FailInit(context, SystemErrorText("Couldn't open ", "/", errno));
    if (!FillRoot(rootFd.Get(), *layout.rootFreeBytes, context.fillerFd, error)) {
      FailInit(context, error);
    }
  }
  MountDeviceProc(context);
  // Inherited by the background commands and the program. It is set late so that it does not apply
  // while the root is being populated.
  umask(static_cast<mode_t>(layout.umask & 0777));
  UniqueFd nullFd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullFd.Valid()) FailInit(context, SystemErrorText("Couldn't open ", "/dev/null", errno));

  std::vector<pid_t> background;
  StartBackground(context, nullFd.Get(), background);

  int execPipe[2];
  // A successful execve closes the write end, so init reads an empty text. A failed one leaves its
  // message in the pipe.
  if (pipe2(execPipe, O_CLOEXEC) != 0) {
    FailInit(context, SystemErrorText("Couldn't create pipe for ", "the program", errno));
  }
  UniqueFd execRead(execPipe[0]);
  UniqueFd execWrite(execPipe[1]);
  const pid_t program = fork();
  if (program < 0) FailInit(context, SystemErrorText("Couldn't fork ", "the program", errno));
  if (program == 0) {
    dup2(nullFd.Get(), STDIN_FILENO);
    dup2(context.standardOutputFd, STDOUT_FILENO);
    dup2(context.standardErrorFd, STDERR_FILENO);
    if (context.request->body != nullptr) {
      execWrite.Close();  // init waits for this end to close before it reaps
      RunBody(context);
    }
    ExecProgram(context, execWrite.Get());
  }
  // Init's own copy has to go, or the read below would never reach the end of the pipe.
  execWrite.Close();
  std::string execError;
  ReadAll(execRead.Get(), execError);
  if (!execError.empty()) FailInit(context, execError);

  int status = 0;
  // Background commands and orphans handed to process 1 are reaped here too, and their statuses
  // dropped. Only the program's own end leaves the loop with a status.
  for (;;) {
    int childStatus = 0;
    const pid_t pid = waitpid(-1, &childStatus, 0);
    if (pid == program) {
      status = childStatus;
      break;
    }
    if (pid < 0 && errno != EINTR) FailInit(context, "The program's process was lost");
  }
  // Passes on the raw wait status, not the exit code: exit code 3 arrives as 768.
  EndInit(context, EncodeInitStatus(status));
}

}  // namespace qv::sandbox
