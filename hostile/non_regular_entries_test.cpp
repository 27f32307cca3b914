// Things in the RAM disk that are named like a package but are not a
// regular file, and a link planted where an extracted file goes. Whatever they are, the run must
// reach the hand-off: a run that hangs leaves the watchdog feeder running, so the device never
// resets.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hostile/hostile_device.h"
#include "hostile/hostile_packages.h"
#include "sandbox/device_sandbox.h"
#include "testsupport/package_bytes.h"

namespace qv::hostile {
namespace {

struct SpecialCase {
  const char* name;
  const char* makeCommand;  // run in the device before the upgrader
};

class SpecialFileTest : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialFileTest, IsRefusedAndTheRunEndsInTheHandOff) {
  sandbox::DeviceLayout layout;
  layout.entries.push_back(
      sandbox::DeviceEntry::File(kFeederPath, "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755));
  const std::string ready = std::string(sandbox::RecordDirectory()) + "/made";
  layout.backgroundCommands.push_back(std::string(GetParam().makeCommand) + " && touch " + ready);
  layout.backgroundReadyFiles.push_back(ready);
  layout.timeoutSeconds = 10;

  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(layout, true, result, error))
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

namespace qv::hostile {
namespace {

// /tmp is writable by every user of the device and the upgrader runs as
// root: a link planted where an extracted file goes is replaced, never
// written through, and the install goes on.
TEST(PlantedLinkTest, LinkAtTheDestinationIsReplacedAndNothingIsWrittenThroughIt) {
  std::vector<std::string> payloads = GoodPayloads();
  sandbox::DeviceLayout layout = DeviceWithPackage(testsupport::BuildPackageBytes(payloads));
  const std::string important = "root:x:0:0:root:/root:/bin/sh\n";
  layout.entries.push_back(sandbox::DeviceEntry::File("/etc/important", important));
  layout.entries.push_back(sandbox::DeviceEntry::Symlink("/tmp/kernel_image", "/etc/important"));

  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(layout, true, result, error))
      << "the device sandbox could not be started: " << error;
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 1);
  ASSERT_EQ(result.syslog.size(), 2u);
  EXPECT_EQ(result.syslog[1].message, "Successfully upgraded firmware\n");
  ASSERT_NE(result.Find("/etc/important"), nullptr);
  EXPECT_EQ(result.Find("/etc/important")->type, sandbox::EntryType::File);
  EXPECT_EQ(result.Find("/etc/important")->contents, important);
  ASSERT_NE(result.Find("/tmp/ramdisk/kernel_image"), nullptr);
  EXPECT_EQ(result.Find("/tmp/ramdisk/kernel_image")->contents, payloads[3]);
  EXPECT_EQ(result.watchdogCalls,
            (std::vector<std::vector<std::string>>{{"/dev/watchdog", "-T", "5"}}));
}

}  // namespace
}  // namespace qv::hostile
