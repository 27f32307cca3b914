// MatchesKernelVersion, run in the device sandbox with a chosen
// "/proc/version".
#include "cleanup/kernel_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"
#include "testsupport/device_run.h"

namespace qv::upgrader::cleanup::utils {
namespace {

using qv::sandbox::DeviceLayout;
using qv::sandbox::RunResult;
using testsupport::RunInDevice;

// 120 characters, so that text placed after it straddles the 128-byte read.
const std::string kPadding = "Linux version " + std::string(106, 'x');

struct Probe {
  std::string version;
  // What each call prints: "<result> <matches>", once with `matches` set to
  // false before the call and once with true.
  std::string expected;
};

// An absent `versionText` stands for a device where opening "/proc/version" fails, while an empty
// string gives a file that opens and then yields no bytes, so the two lead to different messages.
struct Case {
  const char* name;
  std::optional<std::string> versionText;
  bool unopenable;
  std::vector<Probe> probes;
};

// Each case runs all its probes in one sandboxed run, so the expected output is the probes'
// expectations joined in the same order as the calls.
TEST(KernelProbeTest, SearchesTheFirst128BytesOfProcVersion) {
  // The second digit repeats the value `matches` had before the call, 0 and then 1, which shows
  // that a failure leaves it alone.
  const std::string failedOpen =
      "Unable to open /proc/version\n0 0\nUnable to open /proc/version\n0 1\n";
  const std::string failedRead =
      "Unsuccessful read from /proc/version\n0 0\nUnsuccessful read from /proc/version\n0 1\n";
  const Case cases[] = {
      {"2.6.35.3",
       "Linux version 2.6.35.3 (builder@host) (gcc version 4.4.4) #1 PREEMPT\n",
       false,
       {{"2.6.35.3 (", "1 1\n1 1\n"},
        {"2.6.35.3-00108-g29117d2", "1 0\n1 0\n"},
        {"", "1 1\n1 1\n"},
        {"linux version", "1 0\n1 0\n"}}},
      {"2.6.35.3-00108-g29117d2",
       "Linux version 2.6.35.3-00108-g29117d2 (builder@host) (gcc version 4.4.4) #1\n",
       false,
       {{"2.6.35.3 (", "1 0\n1 0\n"}, {"2.6.35.3-00108-g29117d2", "1 1\n1 1\n"}}},
      {"longer than 128 bytes",
       kPadding + "2.6.35.3-00227-geccd148 (builder@host)\n",
       false,
       {{"xxxx2.6.35.3", "1 1\n1 1\n"},    // ends at byte 128
        {"2.6.35.3-00227", "1 0\n1 0\n"},  // crosses byte 128
        {"geccd148", "1 0\n1 0\n"}}},      // wholly beyond
      {"missing", std::nullopt, false, {{"2.6.35.3 (", failedOpen}}},
      {"unopenable", "Linux version 2.6.35.3 (builder@host)\n", true, {{"2.6.35.3 (", failedOpen}}},
      {"empty", std::string(), false, {{"2.6.35.3 (", failedRead}, {"", failedRead}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceLayout layout;
    layout.kernelVersion = c.versionText;
    layout.procVersionUnopenable = c.unopenable;
    std::string expectedOutput;
    for (const Probe& probe : c.probes) expectedOutput += probe.expected;
    // The callback holds this list by reference, so it has to live until RunInDevice returns.
    const std::vector<Probe> probes = c.probes;
    RunResult result;
    ASSERT_TRUE(RunInDevice(
        layout,
        [&probes] {
          for (const Probe& probe : probes) {
            // Starting from both values tells a written result from an untouched one: "1 0" on
            // both lines means that true was overwritten with false.
            for (const bool before : {false, true}) {
              bool matches = before;
              // The call is finished before the output starts, so the `matches` printed is the one
              // it left behind.
              const bool read = MatchesKernelVersion(probe.version, matches);
              std::cout << read << " " << matches << std::endl;
            }
          }
          return 0;
        },
        result));
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, expectedOutput);
  }
}

// The lowest free descriptor is the same before and after many probes, so
// no path leaves "/proc/version" open.
TEST(KernelProbeTest, ClosesTheFileOnEveryPath) {
  // A failed open yields no descriptor to close, so only the successful read and the zero-length
  // read are exercised.
  const struct {
    const char* name;
    std::optional<std::string> versionText;
  } cases[] = {
      {"read", "Linux version 2.6.35.3 (builder@host)\n"},
      {"read as empty", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceLayout layout;
    layout.kernelVersion = c.versionText;
    RunResult result;
    ASSERT_TRUE(RunInDevice(
        layout,
        [] {
          // POSIX open returns the lowest unused descriptor number. Closing it at once keeps the
          // measurement from changing what it measures.
          const auto lowestFreeDescriptor = [] {
            const int fd = ::open("/dev/null", O_RDONLY);
            ::close(fd);
            return fd;
          };
          const int before = lowestFreeDescriptor();
          // Repetition makes a leak plain: if the lowest free number were 3, one descriptor lost
          // per call would raise it to 53.
          for (int call = 0; call < 50; ++call) {
            bool matches = false;
            MatchesKernelVersion("2.6.35.3 (", matches);
          }
          // Without the check on `before`, a "/dev/null" that cannot be opened would give -1 both
          // times and pass as equal.
          return lowestFreeDescriptor() == before && before >= 0 ? 0 : 1;
        },
        result));
    EXPECT_EQ(result.exitStatus, 0) << "a descriptor was left open";
  }
}

}  // namespace
}  // namespace qv::upgrader::cleanup::utils
