// Free-space accounting through a minimal policy. What needs no measure runs
// here; measures of "/" run in the device sandbox, on a "/" of chosen free
// space.
#include "cleanup/cleanup_base.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "sandbox/device_sandbox.h"
#include "testsupport/device_run.h"

namespace qv::upgrader::cleanup {
namespace {

using qv::sandbox::DeviceLayout;
using qv::sandbox::RunResult;
using testsupport::RunInDevice;

// The smallest policy that can be instantiated: PerformCleanup is pure virtual in the base, so it
// needs a body, which makes no room and reports failure.
class MeasureOnlyCleanup : public CleanupBase {
 public:
  explicit MeasureOnlyCleanup(unsigned requiredBytes) : CleanupBase(requiredBytes) {}
  bool PerformCleanup(bool&) override { return false; }
};

TEST(CleanupBaseTest, BeforeAnyMeasureTheFreeSpaceIsZero) {
  const struct {
    unsigned requirement;
    // With 0 bytes stored, only a requirement of 0 is met, since 0 >= 0 holds; 0xFFFFFFFF is the
    // largest requirement a 32-bit unsigned can carry.
    bool enough;
  } cases[] = {{0, true}, {1, false}, {26214400, false}, {0xFFFFFFFFu, false}};
  for (const auto& c : cases) {
    const MeasureOnlyCleanup policy(c.requirement);
    EXPECT_EQ(policy.FreeSpace(), 0u) << c.requirement;
    EXPECT_EQ(policy.FreeSpaceRequired(), c.requirement);
    EXPECT_EQ(policy.EnoughFreeSpace(), c.enough) << c.requirement;
  }
}

// Prints "<RequireCleanup result> <cleanupNeeded> <FreeSpace> <EnoughFreeSpace>"
// for a caller's cleanupNeeded of false and then of true.
std::function<int()> RequireCleanupBody(unsigned requirement) {
  // Captures the requirement by value, because the function runs after RequireCleanupBody has
  // returned.
  return [requirement] {
    MeasureOnlyCleanup policy(requirement);
    // Starting from both values shows that a successful measure overwrites the flag: the two
    // printed lines must then be identical.
    for (const bool before : {false, true}) {
      bool cleanupNeeded = before;
      const bool measured = policy.RequireCleanup(cleanupNeeded);
      std::cout << measured << " " << cleanupNeeded << " " << policy.FreeSpace() << " "
                << policy.EnoughFreeSpace() << std::endl;
    }
    return 0;
  };
}

TEST(CleanupBaseTest, RequireCleanupComparesTheMeasureWithTheRequirement) {
  constexpr uint64_t kOneMiB = 1u << 20;
  constexpr uint64_t kThreeGiB = 3ull << 30;
  const struct {
    const char* name;
    uint64_t rootSize;
    std::optional<uint64_t> rootFree;
    unsigned requirement;
    // The sizes probe the 32-bit figure. 3 GiB is 3221225472, which is above the signed maximum of
    // 2147483647 but still fits unsigned. 5 GiB does not fit, so 4294967295 is expected; a wrapped
    // figure would be near 1 GiB and still exceed 25 MiB, so the printed free space tells the two
    // apart, not the flag.
    std::string expected;
  } cases[] = {
      {"free equals the requirement", 64 * kOneMiB, kOneMiB, 1048576,
       "1 0 1048576 1\n1 0 1048576 1\n"},
      {"free one byte below", 64 * kOneMiB, kOneMiB, 1048577, "1 1 1048576 0\n1 1 1048576 0\n"},
      {"3 GiB free against 25 MiB", kThreeGiB + 16 * kOneMiB, kThreeGiB, 26214400,
       "1 0 3221225472 1\n1 0 3221225472 1\n"},
      {"5 GiB file system", 5ull << 30, std::nullopt, 26214400,
       "1 0 4294967295 1\n1 0 4294967295 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceLayout layout;
    layout.rootSizeBytes = c.rootSize;
    layout.rootFreeBytes = c.rootFree;
    RunResult result;
    ASSERT_TRUE(RunInDevice(layout, RequireCleanupBody(c.requirement), result));
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, c.expected);
  }
}

#ifdef SYS_statfs64
// Some 32-bit ABIs have a separate statfs64 call; elsewhere the constant repeats SYS_statfs, and
// the filter's second comparison changes nothing.
constexpr unsigned kStatfs64 = SYS_statfs64;
#else
constexpr unsigned kStatfs64 = SYS_statfs;
#endif

// Makes every later statfs call of this process fail with EIO (statvfs is
// built on it). Only ever called inside the device's child process.
bool FailFileSystemQueries() {
  // Jump offsets count from the following instruction. A match on SYS_statfs skips one and lands
  // on the EIO return; otherwise the next comparison falls through to that return on a match, or
  // skips it to reach the allow.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statfs, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kStatfs64, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  // No-new-privileges has to come first: without it, the kernel refuses a filter from a process
  // lacking CAP_SYS_ADMIN. An installed filter cannot be removed, so the process must be
  // disposable.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(CleanupBaseTest, AFailedMeasureKeepsTheEarlierFigureAndTheCallersFlag) {
  DeviceLayout layout;
  layout.rootFreeBytes = 2u << 20;
  RunResult result;
  ASSERT_TRUE(RunInDevice(
      layout,
      [] {
        // Requires 3 MiB where 2 MiB are free, so the first measure succeeds, sets the flag and
        // stores 2097152, the figure that later failures must preserve.
        MeasureOnlyCleanup policy(3u << 20);
        bool cleanupNeeded = false;
        // From C++17 on, the operands of << are evaluated left to right, so RequireCleanup has
        // updated the flag and the figure before they are printed.
        std::cout << policy.RequireCleanup(cleanupNeeded) << " " << cleanupNeeded << " "
                  << policy.FreeSpace() << std::endl;
        // A status of its own, so that a filter that failed to install is not mistaken for a wrong
        // measure.
        if (!FailFileSystemQueries()) return 99;
        // Here the flag must come back as it went in, 0 and then 1, unlike after a successful
        // measure; the figure is printed after each of the two failing calls.
        for (const bool before : {false, true}) {
          cleanupNeeded = before;
          std::cout << policy.RequireCleanup(cleanupNeeded) << " " << cleanupNeeded << " "
                    << policy.FreeSpace() << " " << policy.CalculateFreespace() << " "
                    << policy.FreeSpace() << " " << policy.EnoughFreeSpace() << std::endl;
        }
        return 0;
      },
      result));
  EXPECT_EQ(result.exitStatus, 0) << "the test could not make statfs fail";
  EXPECT_EQ(result.standardOutput,
            "1 1 2097152\n"
            "0 0 2097152 0 2097152 0\n"
            "0 1 2097152 0 2097152 0\n");
}

}  // namespace
}  // namespace qv::upgrader::cleanup
