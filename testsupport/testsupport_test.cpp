// The shared test helpers are used by every subsystem's tests, so their own
// faults would hide others'.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "testsupport/package_bytes.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/stdout_capture.h"

namespace {

using namespace qv::testsupport;

TEST(ScopedTempDirTest, RemovesEverythingInside) {
  std::string path;
  {
    ScopedTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    path = dir.Path();
    // A nested file and a symbolic link make the destructor both recurse and decide what to do
    // with a link.
    ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(dir.File("sub/file"), "x"));
    ASSERT_EQ(::symlink("/etc/passwd", dir.File("link").c_str()), 0);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(::access("/etc/passwd", F_OK), 0) << "links are removed, not followed";
}

TEST(StdoutCaptureTest, CapturesCAndCppStreamsAndRestores) {
  const std::string captured = CaptureStdout([] {
    std::printf("from printf\n");
    // std::endl also flushes the printf text, since std::cout is synchronised with stdio by
    // default; both lines therefore precede the unbuffered write.
    std::cout << "from cout" << std::endl;
    (void)!::write(1, "raw\n", 4);
  });
  EXPECT_EQ(captured, "from printf\nfrom cout\nraw\n");
  EXPECT_EQ(CaptureStdout([] {}), "");
}

TEST(PackageBytesTest, HelpersFindAndRepairInnerFiles) {
  std::string package = BuildPackageBytes({"abc", "", std::string(2000, 'p')});
  // One 128-byte outer header, three 128-byte inner headers and 3 + 0 + 2003 - 3 payload bytes:
  // 2515 in all.
  EXPECT_EQ(package.size(), 128u + 3 * 128 + 2003);
  // The offsets are 128, 259 and 387: the empty second payload adds only its header.
  const std::size_t expectedOffsets[] = {128, 128 + 128 + 3, 128 + 256 + 3};
  for (std::size_t position = 0; position < 3; ++position) {
    std::size_t offset = 0;
    ASSERT_TRUE(InnerHeaderOffset(package, position, offset)) << position;
    EXPECT_EQ(offset, expectedOffsets[position]) << position;
  }
  std::size_t offset = 0;
  EXPECT_FALSE(InnerHeaderOffset(package, 3, offset));

  const std::string original = package;
  // Byte 5 of the third payload, at 387 + 128 + 5 = 520. Its digest fills the last 16 bytes of the
  // inner header, from 112.
  IncrementByte(package, expectedOffsets[2] + 128 + 5);
  ASSERT_TRUE(FixInnerDigest(package, 2));
  EXPECT_NE(package.substr(expectedOffsets[2] + 112, 16),
            original.substr(expectedOffsets[2] + 112, 16));
  // Undoing the change and recomputing the digest must give back identical bytes, which shows that
  // the helper touches nothing else.
  IncrementByte(package, expectedOffsets[2] + 128 + 5, -1);
  ASSERT_TRUE(FixInnerDigest(package, 2));
  EXPECT_EQ(package, original);

  // Byte 20 lies in the outer header, whose own digest is also at 112.
  IncrementByte(package, 20);
  FixOuterDigest(package);
  EXPECT_NE(package.substr(112, 16), original.substr(112, 16));
  EXPECT_FALSE(FixInnerDigest(package.erase(package.size() - 1), 2)) << "payload cut short";
}

TEST(PackageBytesTest, ReferenceMd5KnownValue) {
  EXPECT_EQ(DigestHex(ReferenceMd5("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
