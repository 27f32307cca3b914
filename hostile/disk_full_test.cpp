// A "/" that fills up during extraction. The package stage checks that the
// inner files fit before it writes (testsupport/install_e2e_cases.h), but
// the space can still go to another writer in the meantime: the write that
// then fails must not leave a partial file taking the space of "/", which a
// failed attempt would otherwise leave full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile/hostile_device.h"
#include "hostile/hostile_packages.h"
#include "package/upgrade_file.h"
#include "sandbox/device_sandbox.h"
#include "testsupport/package_bytes.h"
#include "testsupport/scoped_temp_dir.h"

namespace qv::hostile {
namespace {

constexpr uint64_t kRootFreeBytes = 1u << 20;
constexpr std::size_t kKernelImageSize = 2u << 20;  // more than is free

TEST(DiskFullTest, WriteThatFailsForSpaceRemovesThePartialFile) {
  std::vector<std::string> payloads = GoodPayloads();
  payloads[3] = std::string(kKernelImageSize, '#');
  sandbox::DeviceLayout layout = DeviceWithPackage(testsupport::BuildPackageBytes(payloads));
  layout.rootFreeBytes = kRootFreeBytes;
  const std::string record = std::string(sandbox::RecordDirectory()) + "/message";
  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(sandbox::RunFunction(
      layout,
      [&record] {
        upgradeFile::UpgradeFile reader(kPackagePath);
        if (!reader.ParseFile()) return 2;
        const bool extracted = reader.ExtractFile(3, "/tmp/kernel_image");
        testsupport::WriteFileBytes(record, reader.ErrorMessage());
        return extracted ? 1 : 0;
      },
      result, error))
      << error;

  EXPECT_EQ(result.exitStatus, 0);
  ASSERT_NE(result.Record("message"), nullptr);
  EXPECT_EQ(*result.Record("message"),
            "Couldn't write extraction file /tmp/kernel_image: error: No space left on device");
  EXPECT_EQ(result.Find("/tmp/kernel_image"), nullptr) << "the partial file stays";
  EXPECT_EQ(result.rootFreeBytesAfter, kRootFreeBytes);
}

}  // namespace
}  // namespace qv::hostile
