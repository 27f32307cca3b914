// The device's mounts read back from mountinfo text, damaged lines included.
#include "sandbox/final_state.h"

#include <gtest/gtest.h>

namespace qv::sandbox {
namespace {

TEST(ParseDeviceMountsTest, KeepsTheDevicesMountsAndSkipsDamagedLines) {
  const std::string root = "/tmp/ws/root";
  // Dropped are the host's own "/", "rootless", which shares only a name prefix with the root, and
  // four damaged lines: one cut after the type, one without the dash, one with two fields and an
  // empty one. The last line has no newline and still counts.
  const std::string mountInfo =
      "22 1 0:21 / / rw shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:40 / /tmp/ws/root rw - tmpfs rootfs rw,size=262144k\n"
      "41 40 0:41 / /tmp/ws/root/tmp/ramdisk rw,nosuid master:2 - tmpfs tmpfs rw,size=30720k\n"
      "42 40 0:42 / /tmp/ws/root/with\\040blank rw - tmpfs t rw\n"
      "43 40 0:43 / /tmp/ws/rootless rw - tmpfs t rw\n"
      "44 40 0:44 / /tmp/ws/root/cut rw - tmpfs\n"
      "45 40 0:45 / /tmp/ws/root/no-separator rw tmpfs t rw\n"
      "46 40\n"
      "\n"
      "47 40 0:47 / /tmp/ws/root/proc rw - proc proc rw";
  const std::vector<MountState> mounts = ParseDeviceMounts(mountInfo, root);
  std::vector<std::string> seen;
  for (const MountState& mount : mounts) {
    seen.push_back(mount.mountPoint + " " + mount.fsType + " " + mount.options);
  }
  // The options compared are the super-options after the source, so the ramdisk shows its size but
  // not the nosuid from its per-mount options.
  EXPECT_EQ(seen, (std::vector<std::string>{"/ tmpfs rw,size=262144k",
                                            "/tmp/ramdisk tmpfs rw,size=30720k",
                                            "/with blank tmpfs rw", "/proc proc rw"}));
}

}  // namespace
}  // namespace qv::sandbox
