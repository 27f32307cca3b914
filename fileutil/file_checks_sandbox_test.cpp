// MountFreeSpace on file systems of chosen sizes, in the device sandbox.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "fileutil/file_checks.h"
#include "sandbox/device_sandbox.h"

namespace qv::upgrader::utils {
namespace {

// Runs MountFreeSpace in a device sandbox laid out afresh for each row, with a chosen root size
// and free space. The callback prints the result and the count, and that line of standard output
// is compared with the row's text: "1 53248" means true with 40960 + 3 * 4096 bytes. The rows near
// 4 GiB pin the cap: 4096 bytes less gives 4294963200, exactly 4 GiB gives 4294967295.
TEST(MountFreeSpaceTest, CountsAvailableBytesAndCapsAtTheLargest32BitCount) {
  const struct {
    const char* name;
    uint64_t rootSize;
    std::optional<uint64_t> rootFree;
    std::string path;
    std::string expected;
  } cases[] = {
      {"exact free space of /", 64ull << 20, 40960 + 3 * 4096, "/", "1 53248\n"},
      {"a path below /", 64ull << 20, 1ull << 20, "/etc", "1 1048576\n"},
      {"nothing free", 64ull << 20, 0, "/", "1 0\n"},
      {"the RAM disk's own file system", 64ull << 20, 1ull << 20, "/tmp/ramdisk/", "1 31457280\n"},
      {"4 GiB less one block", (4ull << 30) + (16ull << 20), (4ull << 30) - 4096, "/",
       "1 4294963200\n"},
      {"exactly 4 GiB", (4ull << 30) + (16ull << 20), 4ull << 30, "/", "1 4294967295\n"},
      {"5 GiB file system", 5ull << 30, std::nullopt, "/", "1 4294967295\n"},
      {"missing path", 64ull << 20, 1ull << 20, "/no/such/dir", "0 77\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::sandbox::DeviceLayout layout;
    layout.rootSizeBytes = c.rootSize;
    layout.rootFreeBytes = c.rootFree;
    const std::string path = c.path;
    qv::sandbox::RunResult result;
    std::string error;
    ASSERT_TRUE(qv::sandbox::RunFunction(
        layout,
        [path] {
          // A start value no row has as its free space, so "0 77" for the missing path shows that
          // a failed query left the count alone.
          unsigned int freeBytes = 77;
          const bool measured = MountFreeSpace(path, freeBytes);
          std::cout << measured << " " << freeBytes << std::endl;
          return 0;
        },
        result, error))
        << "the device sandbox could not be set up: " << error;
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.standardOutput, c.expected);
  }
}

}  // namespace
}  // namespace qv::upgrader::utils
