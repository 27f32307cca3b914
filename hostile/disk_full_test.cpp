// A device whose "/" has the room the space stage asks for (25 MiB) but not
// room for the kernel image the package carries: extraction must fail with
// the write error, the run must end with status 1, and nothing may be
// mounted, moved or deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile/hostile_device.h"
#include "hostile/hostile_packages.h"
#include "testsupport/package_bytes.h"

namespace qv::hostile {
namespace {

constexpr uint64_t kRequiredFreeBytes = 26214400;  // what the space stage asks for
constexpr uint64_t kRootFreeBytes = kRequiredFreeBytes + (2u << 20);
constexpr std::size_t kKernelImageSize = 30u << 20;  // more than is free
constexpr uint64_t kRamDiskBytes = 64ull << 20;      // holds the large package

TEST(DiskFullTest, KernelImageLargerThanTheFreeSpaceFailsExtractionAndChangesNothingElse) {
  std::vector<std::string> payloads = GoodPayloads();
  payloads[3] = std::string(kKernelImageSize, '#');
  const std::string package = testsupport::BuildPackageBytes(payloads);

  sandbox::DeviceLayout layout = DeviceWithPackage(package);
  layout.rootFreeBytes = kRootFreeBytes;
  layout.ramdiskSizeBytes = kRamDiskBytes;
  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(RunUpgrader(layout, true, result, error))
      << "the device sandbox could not be started: " << error;
  ASSERT_TRUE(result.exited);

  EXPECT_EQ(result.exitStatus, 1);
  std::vector<std::string> log;
  for (const sandbox::SyslogRecord& record : result.syslog) {
    log.push_back("<" + std::to_string(record.priority & 7) + ">" + record.message);
  }
  EXPECT_EQ(log,
            (std::vector<std::string>{"<3>Upg: V0.0.1: Beginning upgrade\n",
                                      "<7>Unable to extract files: Couldn't write extraction file "
                                      "/tmp/kernel_image: error: No space left on device\n"}));

  for (const std::string& command : result.shellCommands) {
    EXPECT_NE(command.rfind("umount", 0), 0u) << command;
    EXPECT_NE(command.rfind("mount", 0), 0u) << command;
    EXPECT_NE(command.rfind("mv ", 0), 0u) << command;
    EXPECT_NE(command.rfind("/tmp/ramdisk/fs-validator", 0), 0u) << command;
  }
  bool ramDiskAsBefore = false;
  for (const sandbox::MountState& mount : result.finalMounts) {
    if (mount.mountPoint == "/tmp/ramdisk" || mount.mountPoint == "/tmp/ramdisk/") {
      ramDiskAsBefore =
          mount.fsType == "tmpfs" && mount.options.find("size=65536k") != std::string::npos;
    }
  }
  EXPECT_TRUE(ramDiskAsBefore) << "the RAM disk is still the one the device started with";

  const sandbox::FileState* kept = result.Find(kPackagePath);
  ASSERT_NE(kept, nullptr) << "the package stays";
  EXPECT_EQ(kept->size, package.size());
  EXPECT_NE(result.Find("/etc/upgrade_started"), nullptr) << "the marker stays";
  ASSERT_NE(result.Find("/tmp/fs-validator"), nullptr);
  EXPECT_EQ(result.Find("/tmp/fs-validator")->contents, payloads[2]);
  const sandbox::FileState* partial = result.Find("/tmp/kernel_image");
  ASSERT_NE(partial, nullptr) << "what was written stays";
  EXPECT_LT(partial->size, kKernelImageSize);
  EXPECT_EQ(result.Find("/tmp/filesystem.db"), nullptr) << "position 4 is not attempted";
  EXPECT_EQ(result.watchdogCalls,
            (std::vector<std::vector<std::string>>{{"/dev/watchdog", "-T", "5"}}));
}

}  // namespace
}  // namespace qv::hostile
