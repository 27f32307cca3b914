/*
 * Runs short log texts through the strace parsers and compares what comes out, after pinning a few
 * entries of the number table that CheckGuestSyscalls looks names up in. No emulator or kernel is
 * involved.
 */
#include "sandbox/arm/guest_syscalls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::sandbox {
namespace {

TEST(GuestSyscallsTest, NumbersComeFromTheEabiTable) {
  EXPECT_EQ(ArmEabiSyscallNumber("read"), 3);
  // 365 and 366 are the two sides of the limit, so this pair fails if the constant and the table
  // drift apart.
  EXPECT_EQ(ArmEabiSyscallNumber("recvmmsg"), kLastSyscallOfLinux2635);
  EXPECT_EQ(ArmEabiSyscallNumber("accept4"), 366);
  EXPECT_EQ(ArmEabiSyscallNumber("time"), -1);  // OABI only
}

TEST(GuestSyscallsTest, CallsAndFlagsLinux2635LacksAreProblems) {
  struct Case {
    const char* name;
    std::string log;
    // Must be in alphabetical order, because it is compared with the contents of a std::set.
    std::vector<std::string> calls;
    size_t problems;
  };
  // Calls logged by number go through the table backwards: 398 becomes rseq, which is on the
  // allowance list, 435 becomes clone3, which is not, and 9999 has no name and keeps its number as
  // text.
  const Case cases[] = {
      {"calls of 2.6.35",
       "12 openat(AT_FDCWD,\"/tmp/x\",O_RDONLY|O_LARGEFILE|O_CLOEXEC) = 3\n"
       "12 recvmmsg(3,0,0,0,0) = -1 errno=9 (Bad file descriptor)\n"
       "12 exit_group(0)\n",
       {"exit_group", "openat", "recvmmsg"},
       0},
      {"allowed newer calls, one by number",
       "12 statx(1,\"\",AT_EMPTY_PATH,STATX_BASIC_STATS,0x407ffe00) = -1 errno=38\n"
       "12 Unknown syscall 398\n",
       {"rseq", "statx"},
       0},
      {"newer by name", "12 accept4(3,0,0,0) = -1 errno=38\n", {"accept4"}, 1},
      {"newer by number", "12 Unknown syscall 435\n", {"clone3"}, 1},
      {"beyond the table", "12 Unknown syscall 9999\n", {"syscall 9999"}, 1},
      {"not an EABI call", "12 time(NULL) = 5\n", {"time"}, 1},
      {"O_PATH", "12 openat(AT_FDCWD,\"/tmp\",O_RDONLY|O_CLOEXEC|O_PATH) = 3\n", {"openat"}, 1},
      {"O_TMPFILE", "12 open(\"/tmp\",O_RDWR|O_DIRECTORY|__O_TMPFILE,0600) = 4\n", {"open"}, 1},
      {"another process's line inside a line",
       "12 wait4(-1,0x4080,0,0)13 accept4(3,0,0,0) = -1 errno=38\n = 13\n",
       {"accept4", "wait4"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GuestSyscalls found = CheckGuestSyscalls(c.log);
    EXPECT_EQ(std::vector<std::string>(found.calls.begin(), found.calls.end()), c.calls);
    EXPECT_EQ(found.problems.size(), c.problems) << ::testing::PrintToString(found.problems);
  }
}

TEST(GuestSyscallsTest, ReadSizesAreTakenPerOpenOfThePath) {
  const std::string log =
      "12 openat(AT_FDCWD,\"/tmp/ramdisk/p\",O_RDONLY|O_LARGEFILE|O_CLOEXEC) = 3\n"
      "12 openat(AT_FDCWD,\"/tmp/other\",O_RDONLY|O_LARGEFILE) = 4\n"
      "12 read(3,0x407ff800,128) = 128\n"
      "12 read(4,0x407ff800,512) = 512\n"
      "13 read(3,0x407ff800,64) = 64\n"  // another process's descriptor 3
      "12 read(3,0x407ff800,1024) = 20\n"
      "12 close(3) = 0\n"
      "12 read(3,0x407ff800,99) = 0\n"  // descriptor 3 is no longer the file
      "12 open(\"/tmp/ramdisk//p\",O_RDONLY) = 5\n"
      "12 read(5,0x407ff000,1024) = 1024\n";
  // Process 12 asks for 128 and 1024 bytes before its close, then 1024 after reopening under a
  // doubled slash. The 1024 counts in full though that read got only 20.
  EXPECT_EQ(ReadSizesPerOpen(log, "/tmp/ramdisk/p"),
            (std::vector<std::vector<std::size_t>>{{128, 1024}, {1024}}));
  EXPECT_EQ(ReadSizesPerOpen(log, "/tmp/none"), (std::vector<std::vector<std::size_t>>{}));
}

}  // namespace
}  // namespace qv::sandbox
