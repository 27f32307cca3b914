// What the ARM program asked of the kernel, read from qemu-arm's log of the
// guest's system calls (-strace), checked against Linux 2.6.35 on ARM EABI,
// the device's kernel: no system call numbered above 365 (recvmmsg, the last
// one 2.6.35 has), unless the C library falls back when the kernel answers
// ENOSYS (the allowance list in guest_syscalls.cpp, each with its reason),
// and no open flag that 2.6.35 lacks (O_PATH, O_TMPFILE).
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace qv::sandbox {

// The record of the device where the emulator logs the guest's system calls.
constexpr char kSyscallRecord[] = "guest-syscalls";

// The highest system call number of Linux 2.6.35 on ARM EABI.
constexpr int kLastSyscallOfLinux2635 = 365;

struct GuestSyscalls {
  std::set<std::string> calls;        // every system call in the log, by name
  std::vector<std::string> problems;  // each one 2.6.35 lacks, with the log line
};

// Reads a qemu-arm -strace log. Lines of several processes may be mixed.
GuestSyscalls CheckGuestSyscalls(const std::string& log);

// The ARM EABI number of the system call `name`, or -1 when there is none.
int ArmEabiSyscallNumber(const std::string& name);

// The byte counts the program's reads asked for from the file at `path`:
// one list for each time it was opened (open or openat, read until close),
// in order; "/tmp//x" is the same path as "/tmp/x". Read from the same
// qemu-arm -strace log.
std::vector<std::vector<std::size_t>> ReadSizesPerOpen(const std::string& log,
                                                       const std::string& path);

}  // namespace qv::sandbox
