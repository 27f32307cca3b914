// Removal of a tree that holds a mount point: it stays on its own file
// system, so what is mounted inside is left alone. Mounts exist only in the
// device sandbox.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fileutil/path_removal.h"
#include "sandbox/device_sandbox.h"

namespace qv::upgrader::utils {
namespace {

using sandbox::DeviceEntry;

TEST(PathRemovalSandboxTest, MountPointInsideTheTreeIsNotCrossed) {
  sandbox::DeviceLayout layout;
  layout.entries.push_back(DeviceEntry::File("/tmp/ramdisk/ud-package", "package"));
  layout.entries.push_back(DeviceEntry::File("/tmp/other", "other"));
  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(sandbox::RunFunction(
      layout,
      [] {
        int removalError = 0;
        if (RemovePath("/tmp", removalError)) return 1;
        return removalError == EXDEV ? 0 : 2;
      },
      result, error))
      << error;
  EXPECT_EQ(result.exitStatus, 0) << "1: removed; 2: another error";
  const sandbox::FileState* package = result.Find("/tmp/ramdisk/ud-package");
  ASSERT_NE(package, nullptr) << "the removal entered the RAM disk";
  EXPECT_EQ(package->contents, "package");
}

}  // namespace
}  // namespace qv::upgrader::utils
