// How the reader and the extraction call read and write: one read per
// header, payloads in pieces of at most 1,024 bytes (the device's), or of
// the size SetPieceSize gave. The test binary is
// linked with --wrap=read and --wrap=write, so every call from the package
// library passes through the recorders below.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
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

// ParseFile, with the sizes of its reads recorded in readSizes.
bool RecordedParse(UpgradeFile& reader) {
  bool parsed = false;
  readSizes.clear();
  CaptureStdout([&] {
    recording = true;
    parsed = reader.ParseFile();
    recording = false;
  });
  return parsed;
}

// ExtractFile(0) to `destination`, with the sizes of its reads and writes
// recorded in readSizes and writeSizes.
bool RecordedExtract(UpgradeFile& reader, const std::string& destination) {
  bool extracted = false;
  readSizes.clear();
  writeSizes.clear();
  CaptureStdout([&] {
    recording = true;
    extracted = reader.ExtractFile(0, destination);
    recording = false;
  });
  return extracted;
}

TEST(UpgradeFileReadSizesTest, HeadersInOneReadPayloadsInKilobytePieces) {
  ScopedTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string packagePath = dir.File("ud-package");
  ASSERT_TRUE(WriteFileBytes(packagePath,
                             BuildPackageBytes({std::string(2500, 'a'), std::string(900, 'b')})));
  UpgradeFile reader(packagePath);

  ASSERT_TRUE(RecordedParse(reader)) << reader.ErrorMessage();
  EXPECT_EQ(readSizes, (std::vector<std::size_t>{128, 128, 1024, 1024, 452, 128, 900}));

  ASSERT_TRUE(RecordedExtract(reader, dir.File("out"))) << reader.ErrorMessage();
  EXPECT_EQ(readSizes, (std::vector<std::size_t>{1024, 1024, 452}));
  EXPECT_EQ(writeSizes, (std::vector<std::size_t>{1024, 1024, 452}));
}

// `size` bytes in pieces of `piece`, the last one shorter.
std::vector<std::size_t> Pieces(std::size_t size, std::size_t piece) {
  std::vector<std::size_t> pieces(size / piece, piece);
  if (size % piece != 0) pieces.push_back(size % piece);
  return pieces;
}

// A reader given another piece size reads and writes in those; the headers
// stay one read each, and set back to 1,024 it reads as the device does.
TEST(UpgradeFileReadSizesTest, PiecesOfTheSizeSet) {
  ScopedTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string packagePath = dir.File("ud-package");
  const std::size_t first = 2 * 64 * 1024 + 5;
  const std::size_t second = 900;
  ASSERT_TRUE(WriteFileBytes(
      packagePath, BuildPackageBytes({std::string(first, 'a'), std::string(second, 'b')})));
  for (const std::size_t piece : {std::size_t{64 * 1024}, std::size_t{128}, std::size_t{1024}}) {
    UpgradeFile reader(packagePath);
    if (piece == 1024) {
      ASSERT_TRUE(reader.SetPieceSize(4096));
    }
    ASSERT_TRUE(reader.SetPieceSize(piece)) << piece;
    EXPECT_EQ(reader.PieceSize(), piece);
    std::vector<std::size_t> walk = {128, 128};
    for (std::size_t size : Pieces(first, piece)) walk.push_back(size);
    walk.push_back(128);
    for (std::size_t size : Pieces(second, piece)) walk.push_back(size);

    ASSERT_TRUE(RecordedParse(reader)) << reader.ErrorMessage();
    EXPECT_EQ(readSizes, walk) << piece;

    ASSERT_TRUE(RecordedExtract(reader, dir.File("out"))) << reader.ErrorMessage();
    EXPECT_EQ(readSizes, Pieces(first, piece)) << piece;
    EXPECT_EQ(writeSizes, Pieces(first, piece)) << piece;
  }
}

TEST(UpgradeFileReadSizesTest, PieceSizesOutsideTheLimitsAreRefused) {
  UpgradeFile reader;
  for (const std::size_t size :
       {std::size_t{0}, UpgradeFile::kMinPieceSize - 1, UpgradeFile::kMaxPieceSize + 1}) {
    EXPECT_FALSE(reader.SetPieceSize(size)) << size;
    EXPECT_EQ(reader.PieceSize(), 1024u) << size;
  }
  EXPECT_TRUE(reader.SetPieceSize(UpgradeFile::kMaxPieceSize));
}

}  // namespace
