// End-to-end runs of the built upgrader in the device sandbox: the space
// stage before the package is looked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/e2e_device.h"

namespace qv::upgrader::e2e {
namespace {

using sandbox::DeviceEntry;
using sandbox::DeviceLayout;
using sandbox::RunResult;
using Strings = std::vector<std::string>;

const sandbox::UpgraderProgram kUpgrader = {QV_UPGRADER_PATH, ""};

TEST(SpaceStageTest, ExactlyTheRequiredSpaceIsEnough) {
  DeviceLayout layout = BaseDevice();
  layout.rootFreeBytes = kRequiredFreeBytes;
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;

  EXPECT_EQ(LogLines(result), (Strings{kBanner, "<11>Unable to locate upgrade file\n"}));
  EXPECT_EQ(result.shellCommands, Concat({StartupCommands(), HandOffCommands()}));
  EXPECT_EQ(result.standardOutput, "");
}

// One block short: the cleanup runs; its first stage frees enough, so the
// run goes on to discovery.
TEST(SpaceStageTest, OneBlockShortRunsCleanupThatSucceeds) {
  constexpr unsigned long long kStaticFileBytes = 1 << 20;
  DeviceLayout layout = BaseDevice();
  layout.rootFreeBytes = kRequiredFreeBytes - kBlockSize;
  layout.entries.push_back(DeviceEntry::SizedFile("/usr/share/gtk-doc/html/big", kStaticFileBytes));
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(kUpgrader, layout, {kFeederPath}, result, error)) << error;

  EXPECT_EQ(LogLines(result), (Strings{kBanner, "<15>Running cleanup to allow for upgrade\n",
                                       "<11>Unable to locate upgrade file\n"}));
  EXPECT_EQ(result.shellCommands,
            Concat({StartupCommands(), {"rm -rf /usr/share/gtk-doc"}, HandOffCommands()}));
  EXPECT_EQ(result.standardOutput,
            "Clearing unused static files\n"
            "Enough space created after clearing static files\n"
            "FreeSpace: " +
                std::to_string(kRequiredFreeBytes - kBlockSize + kStaticFileBytes) +
                "\n"
                "Required: 26214400\n");
  EXPECT_FALSE(Exists(result, "/usr/share/gtk-doc"));
  EXPECT_EQ(result.exitStatus, 0);
}

}  // namespace
}  // namespace qv::upgrader::e2e
