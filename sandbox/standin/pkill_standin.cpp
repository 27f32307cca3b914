// The device's pkill: records its arguments exactly, then signals every
// process of the device whose name is the pattern.
//
// Unlike procps pkill, the pattern is not a regular expression: a process
// matches when the pattern equals its /proc/PID/comm, the base name of its
// argv[0], or, for a script run by a shell (argv[0] "sh", "ash", "bash",
// "dash" or "busybox"), the base name of argv[1]. With -f the pattern must
// occur somewhere in the command line (arguments joined by spaces).
// Options: -SIGNAL as a number or a name with or without "SIG", -s/--signal
// SIGNAL, -f, -x (already the rule), --. Exit status as pkill's: 0 when a
// process was signalled, 1 when none matched, 2 for a usage error.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fileutil/descriptor_io.h"
#include "sandbox/record_log.h"
#include "sandbox/standin/stand_ins.h"

namespace qv::sandbox::standin {
namespace {

struct SignalName {
  const char* name;
  int number;
};

constexpr SignalName kSignals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT},  {"ILL", SIGILL},   {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT}, {"BUS", SIGBUS},   {"FPE", SIGFPE},    {"KILL", SIGKILL}, {"USR1", SIGUSR1},
    {"SEGV", SIGSEGV}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE},  {"ALRM", SIGALRM}, {"TERM", SIGTERM},
    {"CHLD", SIGCHLD}, {"CONT", SIGCONT}, {"STOP", SIGSTOP},  {"TSTP", SIGTSTP}, {"TTIN", SIGTTIN},
    {"TTOU", SIGTTOU}, {"URG", SIGURG},   {"WINCH", SIGWINCH}};

// -1 when `text` names no signal.
int ParseSignal(const char* text) {
  if (*text >= '0' && *text <= '9') {
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    return *end == '\0' && number >= 0 && number < 65 ? static_cast<int>(number) : -1;
  }
  if (std::strncmp(text, "SIG", 3) == 0) text += 3;
  for (const SignalName& signal : kSignals) {
    if (std::strcmp(text, signal.name) == 0) return signal.number;
  }
  return -1;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Matches(const std::string& pid, const std::string& pattern, bool fullCommandLine) {
  std::string comm;
  std::string commandLine;
  if (!upgrader::utils::ReadFileBytes("/proc/" + pid + "/comm", comm)) return false;
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  upgrader::utils::ReadFileBytes("/proc/" + pid + "/cmdline", commandLine);
  const std::vector<std::string> arguments = DecodeArguments(commandLine);
  if (fullCommandLine) {
    std::string joined;
    for (const std::string& argument : arguments) {
      if (!joined.empty()) joined += ' ';
      joined += argument;
    }
    return joined.find(pattern) != std::string::npos;
  }
  if (comm == pattern) return true;
  if (arguments.empty()) return false;
  const std::string program = BaseName(arguments[0]);
  if (program == pattern) return true;
  const bool shell = program == "sh" || program == "ash" || program == "bash" ||
                     program == "dash" || program == "busybox";
  return shell && arguments.size() > 1 && BaseName(arguments[1]) == pattern;
}

}  // namespace

int RunPkill(int argc, char** argv) {
  const std::string payload = EncodeArguments(std::vector<std::string>(argv + 1, argv + argc));
  AppendRecord(kPkillRecordFile, payload.data(), payload.size());

  int signalNumber = SIGTERM;
  bool fullCommandLine = false;
  std::vector<std::string> patterns;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (optionsEnded || argument[0] != '-' || argument[1] == '\0') {
      patterns.emplace_back(argument);
    } else if (std::strcmp(argument, "--") == 0) {
      optionsEnded = true;
    } else if (std::strcmp(argument, "-f") == 0) {
      fullCommandLine = true;
    } else if (std::strcmp(argument, "-x") == 0) {
    } else if (std::strcmp(argument, "-s") == 0 || std::strcmp(argument, "--signal") == 0) {
      if (i + 1 >= argc || (signalNumber = ParseSignal(argv[i + 1])) < 0) {
        std::fprintf(stderr, "pkill: bad signal\n");
        return 2;
      }
      ++i;
    } else if ((signalNumber = ParseSignal(argument + 1)) < 0) {
      std::fprintf(stderr, "pkill: unknown option %s\n", argument);
      return 2;
    }
  }
  if (patterns.size() != 1) {
    std::fprintf(stderr, "pkill: exactly one pattern expected\n");
    return 2;
  }

  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    std::fprintf(stderr, "pkill: cannot read /proc\n");
    return 2;
  }
  const std::string self = std::to_string(getpid());
  bool signalled = false;
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (pid == self || !Matches(pid, patterns[0], fullCommandLine)) continue;
    if (kill(static_cast<pid_t>(std::atol(pid.c_str())), signalNumber) == 0) signalled = true;
  }
  closedir(proc);
  return signalled ? 0 : 1;
}

}  // namespace qv::sandbox::standin
