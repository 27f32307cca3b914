// Things in the RAM disk that are named like a package but are not a
// regular file. Whatever they are, the run must reach the hand-off: a run
// that hangs leaves the watchdog feeder running, so the device never resets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile/hostile_device.h"
#include "sandbox/device_sandbox.h"

namespace qv::hostile {
namespace {

struct SpecialCase {
  const char* name;
  const char* makeCommand;  // run in the device before the upgrader
};

class SpecialFileTest : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialFileTest, IsRefusedAndTheRunEndsInTheHandOff) {
  sandbox::DeviceSpec spec;
  spec.entries.push_back(sandbox::DeviceEntry::File(
      kFeederPath, "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755));
  const std::string ready = std::string(sandbox::RecordDirectory()) + "/made";
  spec.backgroundCommands.push_back(std::string(GetParam().makeCommand) + " && touch " + ready);
  spec.backgroundReadyFiles.push_back(ready);
  spec.timeoutSeconds = 10;

  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(spec, true, result, error))
      << "the device sandbox could not be started: " << error;
  ASSERT_FALSE(result.timedOut) << "the upgrader hung on the package";
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0);
  ASSERT_EQ(result.syslog.size(), 2u);
  EXPECT_EQ(result.syslog[1].priority & 7, 3);
  EXPECT_EQ(result.syslog[1].message.rfind("Unable to parse file: ", 0), 0u)
      << result.syslog[1].message;
  EXPECT_EQ(result.watchdogCalls,
            (std::vector<std::vector<std::string>>{{"/dev/watchdog", "-T", "5"}}));
}

const SpecialCase kSpecialCases[] = {
    {"Directory", "mkdir /tmp/ramdisk/ud-package"},
    {"LinkToNowhere", "ln -s /nowhere /tmp/ramdisk/ud-package"},
    {"LinkToDevZero", "ln -s /dev/zero /tmp/ramdisk/ud-package"},
    // Nobody writes to it: an open that waits for a writer never returns.
    {"Fifo", "mkfifo /tmp/ramdisk/ud-package"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFileTest, ::testing::ValuesIn(kSpecialCases),
                         [](const ::testing::TestParamInfo<SpecialCase>& kind) {
                           return std::string(kind.param.name);
                         });

}  // namespace
}  // namespace qv::hostile
