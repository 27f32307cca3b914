// ParseFile when memory runs out: under an allocator that fails after a
// given number of allocations, at every point of the walk, the reader fails
// with the count of inner files it had accepted and holds no record after.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/upgrade_file.h"
#include "testsupport/failing_allocator.h"
#include "testsupport/package_bytes.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/stdout_capture.h"

namespace {

using qv::testsupport::AllocationCount;
using qv::testsupport::AllocationFailure;
using qv::testsupport::CaptureStdout;
using qv::upgradeFile::UpgradeFile;

constexpr unsigned kInnerFiles = 6;

class UpgradeFileMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    std::vector<std::string> payloads;
    for (unsigned i = 0; i < kInnerFiles; ++i) {
      payloads.push_back(qv::testsupport::PatternBytes(100 * i, i));
    }
    package = dir.File("ud-package");
    ASSERT_TRUE(
        qv::testsupport::WriteFileBytes(package, qv::testsupport::BuildPackageBytes(payloads)));
  }

  // ParseFile with only `allowed` allocations granted (all when negative).
  bool Parse(UpgradeFile& reader, long allowed) {
    bool result = false;
    CaptureStdout([&] {
      if (allowed < 0) {
        result = reader.ParseFile();
        return;
      }
      AllocationFailure failure(static_cast<std::size_t>(allowed));
      result = reader.ParseFile();
    });
    return result;
  }

  qv::testsupport::ScopedTempDir dir;
  std::string package;
};

TEST_F(UpgradeFileMemoryTest, EveryAllocationThatFailsEndsTheWalkWithNoRecordLeft) {
  // How many allocations a whole walk makes, the reader's own set-up left out.
  std::size_t needed = 0;
  {
    UpgradeFile reader(package);
    bool parsed = false;
    CaptureStdout([&] {
      AllocationFailure counting(~std::size_t{0});
      parsed = reader.ParseFile();
      needed = AllocationCount();
    });
    ASSERT_TRUE(parsed) << reader.ErrorMessage();
  }
  ASSERT_GE(needed, kInnerFiles) << "one record per inner file at least";

  std::vector<bool> countSeen(kInnerFiles, false);
  unsigned lastCount = 0;
  for (std::size_t allowed = 0; allowed < needed; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    UpgradeFile reader(package);
    ASSERT_FALSE(Parse(reader, static_cast<long>(allowed)));
    const std::string prefix = "Out of memory after ";
    const std::string& message = reader.ErrorMessage();
    ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
    const unsigned count = static_cast<unsigned>(std::stoul(message.substr(prefix.size())));
    EXPECT_EQ(message, prefix + std::to_string(count) + " inner files");
    ASSERT_LT(count, kInnerFiles);
    EXPECT_GE(count, lastCount) << "a later failure has accepted no fewer";
    lastCount = count;
    countSeen[count] = true;
    EXPECT_EQ(reader.InnerFileCount(), 0u);
    EXPECT_TRUE(reader.PayloadOffsets().empty());
    EXPECT_FALSE(reader.Valid());
  }
  for (unsigned count = 0; count < kInnerFiles; ++count) {
    EXPECT_TRUE(countSeen[count]) << "no failure after " << count << " inner files";
  }

  UpgradeFile reader(package);
  EXPECT_TRUE(Parse(reader, static_cast<long>(needed))) << reader.ErrorMessage();
  EXPECT_EQ(reader.InnerFileCount(), kInnerFiles);
}

// The records of an earlier call go too, and the reader works again once
// memory is back.
TEST_F(UpgradeFileMemoryTest, RecordsOfAnEarlierCallAreReleasedAndTheReaderRecovers) {
  UpgradeFile reader(package);
  ASSERT_TRUE(Parse(reader, -1));
  ASSERT_EQ(reader.InnerFileCount(), kInnerFiles);

  EXPECT_FALSE(Parse(reader, 3));
  EXPECT_EQ(reader.InnerFileCount(), 0u);
  EXPECT_TRUE(reader.PayloadOffsets().empty());
  EXPECT_FALSE(reader.Valid());
  EXPECT_EQ(reader.ErrorMessage().rfind("Out of memory after ", 0), 0u) << reader.ErrorMessage();

  ASSERT_TRUE(Parse(reader, -1)) << reader.ErrorMessage();
  EXPECT_TRUE(reader.Valid());
  EXPECT_EQ(reader.InnerFileCount(), kInnerFiles);
  EXPECT_EQ(reader.PayloadOffsets().front(), 256u);
}

}  // namespace
