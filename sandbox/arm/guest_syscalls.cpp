#include "sandbox/arm/guest_syscalls.h"

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <utility>

namespace qv::sandbox {

namespace {

// Name and number of every ARM EABI system call, generated from the cross
// toolchain's <asm/unistd-eabi.h>.
const std::map<std::string, int>& EabiNumbers() {
  static const std::map<std::string, int> numbers = {
#include "arm_eabi_syscalls.inc"
  };
  return numbers;
}

std::string EabiName(int number) {
  for (const auto& [name, value] : EabiNumbers()) {
    if (value == number) return name;
  }
  return "";
}

// Calls newer than 2.6.35 that the program may make, and why that is safe:
// the C library (glibc 2.36) tries each first and falls back to an older
// call, or does without, when the kernel answers ENOSYS.
const std::map<std::string, std::string>& Allowed() {
  static const std::map<std::string, std::string> allowed = {
      {"statx", "stat, fstat and lstat try statx first; on ENOSYS they use fstatat64"},
      {"clock_gettime64", "clock_gettime tries the 64-bit-time call; on ENOSYS, clock_gettime"},
      {"getrandom", "malloc seeds its tcache key with it; on ENOSYS from the clock instead"},
      {"rseq", "the start-up registration of restartable sequences; on ENOSYS none is used"},
  };
  return allowed;
}

// The program may join a directory ending in "/" and a name with another.
std::string WithoutRepeatedSlashes(const std::string& path) {
  std::string collapsed;
  for (char c : path) {
    if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
  }
  return collapsed;
}

}  // namespace

int ArmEabiSyscallNumber(const std::string& name) {
  const auto found = EabiNumbers().find(name);
  return found == EabiNumbers().end() ? -1 : found->second;
}

GuestSyscalls CheckGuestSyscalls(const std::string& log) {
  // "PID name(arguments) = result"; "PID Unknown syscall N" for calls qemu
  // has no name for. A line may hold the start of another process's line.
  static const std::regex call(R"((\d+) (?:Unknown syscall (\d+)|([a-z_][a-z0-9_]*)\())");
  GuestSyscalls result;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    for (std::sregex_iterator it(line.begin(), line.end(), call), end; it != end; ++it) {
      std::string name = (*it)[3];
      int number = -1;
      if ((*it)[2].matched) {
        number = std::atoi((*it)[2].str().c_str());
        name = EabiName(number);
        if (name.empty()) name = "syscall " + std::to_string(number);
      } else {
        number = ArmEabiSyscallNumber(name);
      }
      result.calls.insert(name);
      if (number < 0) {
        result.problems.push_back(name + " is no ARM EABI system call: " + line);
      } else if (number > kLastSyscallOfLinux2635 && Allowed().count(name) == 0) {
        result.problems.push_back(name + " (" + std::to_string(number) +
                                  ") is newer than Linux 2.6.35: " + line);
      }
      if ((name == "open" || name == "openat") && (line.find("O_PATH") != std::string::npos ||
                                                   line.find("O_TMPFILE") != std::string::npos)) {
        result.problems.push_back("an open flag that Linux 2.6.35 lacks: " + line);
      }
    }
  }
  return result;
}

std::vector<std::vector<std::size_t>> ReadSizesPerOpen(const std::string& log,
                                                       const std::string& path) {
  // "PID openat(AT_FDCWD,"path",flags...) = FD", "PID read(FD,0xADDRESS,COUNT) = GOT",
  // "PID close(FD) = 0"; descriptors are per process.
  static const std::regex opened(R"re((\d+) open(?:at\(AT_FDCWD,|\()"([^"]*)",[^)]*\) = (\d+))re");
  static const std::regex readFrom(R"((\d+) read\((\d+),0x[0-9a-f]+,(\d+)\))");
  static const std::regex closed(R"((\d+) close\((\d+)\))");
  std::vector<std::vector<std::size_t>> opens;
  std::map<std::pair<std::string, std::string>, std::size_t> openFiles;  // (pid, fd): open
  std::istringstream lines(log);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, match, opened)) {
      if (WithoutRepeatedSlashes(match[2]) == WithoutRepeatedSlashes(path)) {
        openFiles[{match[1], match[3]}] = opens.size();
        opens.emplace_back();
      }
    } else if (std::regex_search(line, match, readFrom)) {
      const auto found = openFiles.find({match[1], match[2]});
      if (found != openFiles.end()) {
        opens[found->second].push_back(std::strtoul(match[3].str().c_str(), nullptr, 10));
      }
    } else if (std::regex_search(line, match, closed)) {
      openFiles.erase({match[1], match[2]});
    }
  }
  return opens;
}

}  // namespace qv::sandbox
