// How the reader and the extraction call read and write: one read per
// header, payloads in pieces of at most 1,024 bytes. The test binary is
// linked with --wrap=read and --wrap=write, so every call from the package
// library passes through the recorders below.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "package/upgrade_file.h"
#include "testsupport/package_bytes.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/stdout_capture.h"

namespace {

bool recording = false;
std::vector<std::size_t> readSizes;
std::vector<std::size_t> writeSizes;

}  // namespace

extern "C" {
ssize_t __real_read(int fd, void* buffer, size_t count);
ssize_t __real_write(int fd, const void* buffer, size_t count);

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  if (recording) readSizes.push_back(count);
  return __real_read(fd, buffer, count);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
  if (recording && fd != 1) writeSizes.push_back(count);
  return __real_write(fd, buffer, count);
}
}

namespace {

using qv::testsupport::BuildPackageBytes;
using qv::testsupport::CaptureStdout;
using qv::testsupport::ScopedTempDir;
using qv::testsupport::WriteFileBytes;
using qv::upgradeFile::UpgradeFile;

TEST(UpgradeFileReadSizesTest, HeadersInOneReadPayloadsInKilobytePieces) {
  ScopedTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string packagePath = dir.File("ud-package");
  ASSERT_TRUE(WriteFileBytes(packagePath,
                             BuildPackageBytes({std::string(2500, 'a'), std::string(900, 'b')})));
  UpgradeFile reader(packagePath);

  bool parsed = false;
  readSizes.clear();
  CaptureStdout([&] {
    recording = true;
    parsed = reader.ParseFile();
    recording = false;
  });
  ASSERT_TRUE(parsed) << reader.ErrorMessage();
  EXPECT_EQ(readSizes, (std::vector<std::size_t>{128, 128, 1024, 1024, 452, 128, 900}));

  bool extracted = false;
  readSizes.clear();
  writeSizes.clear();
  CaptureStdout([&] {
    recording = true;
    extracted = reader.ExtractFile(0, dir.File("out"));
    recording = false;
  });
  ASSERT_TRUE(extracted) << reader.ErrorMessage();
  EXPECT_EQ(readSizes, (std::vector<std::size_t>{1024, 1024, 452}));
  EXPECT_EQ(writeSizes, (std::vector<std::size_t>{1024, 1024, 452}));
}

}  // namespace
