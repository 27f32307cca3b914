#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "package/upgrade_file.h"
#include "testsupport/package_bytes.h"
#include "testsupport/run_with_alarm.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/stdout_capture.h"

namespace {

using qv::testsupport::BuildPackageBytes;
using qv::testsupport::CaptureStdout;
using qv::testsupport::PatternBytes;
using qv::testsupport::ReadFileBytes;
using qv::testsupport::RunWithAlarm;
using qv::testsupport::ScopedTempDir;
using qv::testsupport::WriteFileBytes;
using qv::upgradeFile::UpgradeFile;

bool Exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

mode_t PermissionBits(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return 07777;
  return status.st_mode & 07777;
}

// Payloads: 0 = 10 bytes, 1 = empty, 2 = 2,500 bytes.
class ExtractFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    packagePath = dir.File("ud-package");
    packageBytes = BuildPackageBytes({PatternBytes(10, 1), "", PatternBytes(2500, 2)});
    ASSERT_TRUE(WriteFileBytes(packagePath, packageBytes));
    bool parsed = false;
    CaptureStdout([&] { parsed = reader.ParseFile(packagePath); });
    ASSERT_TRUE(parsed) << reader.ErrorMessage();
  }

  bool Extract(unsigned index, const std::string& destination) {
    bool result = false;
    output = CaptureStdout([&] { result = reader.ExtractFile(index, destination); });
    return result;
  }

  std::string Contents(const std::string& path) {
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(path, bytes)) << path;
    return bytes;
  }

  ScopedTempDir dir;
  std::string packagePath;
  std::string packageBytes;
  UpgradeFile reader;
  std::string output;
};

TEST_F(ExtractFileTest, CopiesEachPayload) {
  const std::string expected[] = {PatternBytes(10, 1), "", PatternBytes(2500, 2)};
  for (unsigned index = 0; index < 3; ++index) {
    const std::string destination = dir.File("out" + std::to_string(index));
    ASSERT_TRUE(Extract(index, destination)) << index << ": " << reader.ErrorMessage();
    EXPECT_EQ(output, "Bytes to extract " + std::to_string(expected[index].size()) + "\n");
    EXPECT_EQ(Contents(destination), expected[index]) << index;
  }
}

TEST_F(ExtractFileTest, InvalidIndexOpensNothing) {
  const std::string destination = dir.File("never");
  EXPECT_FALSE(Extract(3, destination));
  EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");
  EXPECT_EQ(output, "");
  EXPECT_FALSE(Exists(destination));

  UpgradeFile unparsed(packagePath);
  EXPECT_FALSE(unparsed.ExtractFile(0, destination));
  EXPECT_EQ(unparsed.ErrorMessage(), "Invalid offset");
  EXPECT_FALSE(Exists(destination));
}

TEST_F(ExtractFileTest, ExistingDestinationIsTruncatedAndKeepsItsMode) {
  const std::string destination = dir.File("existing");
  ASSERT_TRUE(WriteFileBytes(destination, std::string(5000, 'z')));
  ASSERT_EQ(::chmod(destination.c_str(), 0640), 0);
  ASSERT_TRUE(Extract(0, destination)) << reader.ErrorMessage();
  EXPECT_EQ(Contents(destination), PatternBytes(10, 1));
  EXPECT_EQ(PermissionBits(destination), 0640u);

  // Empty payload: truncated to nothing.
  ASSERT_TRUE(Extract(1, destination)) << reader.ErrorMessage();
  EXPECT_EQ(output, "Bytes to extract 0\n");
  EXPECT_EQ(Contents(destination), "");

  // The same inner file twice: the payload once.
  ASSERT_TRUE(Extract(2, destination));
  ASSERT_TRUE(Extract(2, destination));
  EXPECT_EQ(Contents(destination), PatternBytes(2500, 2));
}

TEST_F(ExtractFileTest, NewDestinationModeFollowsTheCreationMask) {
  struct Case {
    mode_t mask;
    mode_t expected;
  };
  const Case cases[] = {{022, 0755}, {077, 0700}, {0, 0755}};
  for (const Case& c : cases) {
    const std::string destination = dir.File("mode" + std::to_string(c.mask));
    const mode_t previous = ::umask(c.mask);
    const bool extracted = Extract(0, destination);
    ::umask(previous);
    ASSERT_TRUE(extracted) << reader.ErrorMessage();
    EXPECT_EQ(PermissionBits(destination), c.expected) << "mask " << std::oct << c.mask;
  }
}

TEST_F(ExtractFileTest, DestinationThatCannotBeOpened) {
  const std::string destination = dir.File("no-such-dir/out");
  EXPECT_FALSE(Extract(0, destination));
  EXPECT_EQ(reader.ErrorMessage(),
            "Couldn't open extraction file " + destination + ": error: No such file or directory");
  EXPECT_EQ(output, "");
}

// A symbolic link planted at the destination is refused, and what it points
// at stays as it was.
TEST_F(ExtractFileTest, SymbolicLinkAtDestinationIsRefused) {
  const std::string target = dir.File("victim");
  ASSERT_TRUE(WriteFileBytes(target, "precious"));
  const std::string link = dir.File("planted");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = dir.File("dangling");
  ASSERT_EQ(::symlink(dir.File("would-be-created").c_str(), dangling.c_str()), 0);

  for (const std::string& destination : {link, dangling}) {
    EXPECT_FALSE(Extract(2, destination)) << destination;
    EXPECT_EQ(reader.ErrorMessage(), "Couldn't open extraction file " + destination +
                                         ": error: Too many levels of symbolic links");
  }
  EXPECT_EQ(Contents(target), "precious");
  EXPECT_FALSE(Exists(dir.File("would-be-created")));
}

// A FIFO planted at the destination (which lies in world-writable /tmp on
// the device) must not block the open until a reader comes: that would keep
// the run from ever reaching the hand-off.
TEST_F(ExtractFileTest, FifoAtDestinationIsRefusedWithoutWaiting) {
  const std::string fifo = dir.File("planted-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string expected =
      "Couldn't open extraction file " + fifo + ": error: " + std::strerror(ENXIO);
  const int status = RunWithAlarm([&] {
    if (reader.ExtractFile(0, fifo)) return 1;
    return reader.ErrorMessage() == expected ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "-1: the open blocked on the FIFO; 1: succeeded; 2: other message";
}

TEST_F(ExtractFileTest, WriteFailureStopsTheCopy) {
  EXPECT_FALSE(Extract(2, "/dev/full"));
  EXPECT_EQ(reader.ErrorMessage(),
            "Couldn't write extraction file /dev/full: error: No space left on device");
}

TEST_F(ExtractFileTest, PackageRemovedAfterParse) {
  ASSERT_EQ(::unlink(packagePath.c_str()), 0);
  const std::string destination = dir.File("out");
  EXPECT_FALSE(Extract(0, destination));
  EXPECT_EQ(reader.ErrorMessage(),
            "Couldn't open upgrade file " + packagePath + ": error: No such file or directory");
  EXPECT_FALSE(Exists(destination));
}

TEST_F(ExtractFileTest, PackageCutShortAfterParse) {
  // Cut 1,000 bytes into the 2,500-byte payload at offset 522.
  ASSERT_EQ(::truncate(packagePath.c_str(), 522 + 1000), 0);
  const std::string destination = dir.File("out");
  EXPECT_FALSE(Extract(2, destination));
  EXPECT_EQ(reader.ErrorMessage(), "Error reading internal file to extract");
  EXPECT_EQ(Contents(destination), PatternBytes(2500, 2).substr(0, 1000));

  // Cut before the payload starts: the first read finds the end at once.
  ASSERT_EQ(::truncate(packagePath.c_str(), 300), 0);
  EXPECT_FALSE(Extract(2, destination));
  EXPECT_EQ(reader.ErrorMessage(), "Error reading internal file to extract");
  EXPECT_EQ(Contents(destination), "");
}

TEST_F(ExtractFileTest, InnerFilesAcceptedBeforeAFailedParseCanBeExtracted) {
  std::string damaged = packageBytes;
  damaged[packageBytes.size() - 1] = static_cast<char>(damaged.back() ^ 1);
  const std::string damagedPath = dir.File("damaged");
  ASSERT_TRUE(WriteFileBytes(damagedPath, damaged));
  UpgradeFile partial;
  bool parsed = true;
  CaptureStdout([&] { parsed = partial.ParseFile(damagedPath); });
  ASSERT_FALSE(parsed);
  ASSERT_EQ(partial.InnerFileCount(), 2u);
  const std::string destination = dir.File("out");
  bool extracted = false;
  CaptureStdout([&] { extracted = partial.ExtractFile(0, destination); });
  EXPECT_TRUE(extracted) << partial.ErrorMessage();
  EXPECT_EQ(Contents(destination), PatternBytes(10, 1));
  EXPECT_FALSE(partial.ExtractFile(2, destination));
  EXPECT_EQ(partial.ErrorMessage(), "Invalid offset");
}

}  // namespace
