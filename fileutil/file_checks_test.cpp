// The path checks on files made in a temporary directory. MountFreeSpace on
// file systems of chosen sizes is tested in the device sandbox
// (file_checks_sandbox_test.cpp).
#include "fileutil/file_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/failing_allocator.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/stdout_capture.h"

namespace qv::upgrader::utils {
namespace {

using qv::testsupport::CaptureStdout;
using qv::testsupport::ScopedTempDir;

// Checks the path functions against real files, directories and links, which each test makes in a
// temporary directory of its own. The helpers create one entry and return its path, which the
// tests then put into tables of cases. Where a function can print, its loop runs it quietly and
// then verbosely, comparing both the result and the captured text. The arithmetic of
// AvailableBytes needs no files, so its test does without the fixture.
class FileChecksTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no helper builds paths from an
  // empty directory name.
  void SetUp() override { ASSERT_FALSE(dir.Path().empty()); }

  // The helpers report trouble with EXPECT because gtest's ASSERT macros need a function that
  // returns void. After a failed step the test therefore goes on with the path, and later checks
  // may fail as well.
  std::string MakeFile(const std::string& name, const std::string& contents = "",
                       mode_t mode = 0644) {
    const std::string path = dir.File(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, contents.data(), contents.size()),
                static_cast<ssize_t>(contents.size()));
      ::close(fd);
    }
    // The mode is set last, and by chmod: the umask would cut a mode given to open, and a write
    // may clear a set-user-ID bit such as that of 04755.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  // The umask applies to this 0755. The LinkExists row that expects mode 16877 needs all of these
  // bits to survive, as they do under a umask of 022.
  std::string MakeDirectory(const std::string& name) {
    const std::string path = dir.File(name);
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    return path;
  }
  // symlink stores the target text as given and does not look it up, so the same helper makes
  // dangling links and relative ones.
  std::string MakeLink(const std::string& name, const std::string& target) {
    const std::string path = dir.File(name);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }
  // A file of `size` bytes that takes no space.
  std::string MakeSparseFile(const std::string& name, off_t size) {
    const std::string path = MakeFile(name);
    EXPECT_EQ(::truncate(path.c_str(), size), 0) << path;
    return path;
  }

  ScopedTempDir dir;
};

TEST_F(FileChecksTest, TypeChecksFollowLinks) {
  const std::string file = MakeFile("file");
  const std::string directory = MakeDirectory("dir");
  const std::string linkToFile = MakeLink("link-to-file", file);
  const std::string linkToDirectory = MakeLink("link-to-dir", directory);
  const std::string dangling = MakeLink("dangling", dir.File("nothing"));
  struct Case {
    const char* name;
    std::string path;
    bool fileExists;
    bool directoryExists;
  };
  // Both checks use stat, so a link gets the answer of what it points to. For a dangling link or a
  // path below a regular file stat itself fails, and both answers are false. /dev/null can be
  // examined, but is neither a regular file nor a directory.
  const Case cases[] = {
      {"regular file", file, true, false},
      {"directory", directory, false, true},
      {"link to file", linkToFile, true, false},
      {"link to directory", linkToDirectory, false, true},
      {"dangling link", dangling, false, false},
      {"device", "/dev/null", false, false},
      {"missing", dir.File("missing"), false, false},
      {"below a file", file + "/x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileExists(c.path), c.fileExists) << c.name;
    EXPECT_EQ(DirectoryExists(c.path), c.directoryExists) << c.name;
  }
}

TEST_F(FileChecksTest, LinkExistsExaminesThePathItself) {
  const std::string file = MakeFile("file", "", 0644);
  struct Case {
    const char* name;
    std::string path;
    bool expected;
    std::string verboseOutput;
  };
  // The modes are printed in decimal with the file type included: 33188 is octal 0100644, a
  // regular file, and 16877 is octal 040755, a directory.
  const Case cases[] = {
      {"dangling link", MakeLink("dangling", dir.File("nothing")), true, ""},
      {"link to file", MakeLink("link", file), true, ""},
      {"regular file 0644", file, false, "Link " + file + " has mode 33188\n"},
      {"directory", MakeDirectory("dir"), false, "Link " + dir.File("dir") + " has mode 16877\n"},
      {"missing", dir.File("missing"), false, "Unable to lstat " + dir.File("missing") + "\n"},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so the check cannot pass on a value the call
    // did not set.
    bool result = !c.expected;
    EXPECT_EQ(CaptureStdout([&] { result = LinkExists(c.path, false); }), "") << c.name;
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(CaptureStdout([&] { result = LinkExists(c.path, true); }), c.verboseOutput) << c.name;
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

TEST_F(FileChecksTest, VerifyPermissionsComparesTheLowNineBits) {
  const std::string setuid = MakeFile("setuid", "", 04755);
  const std::string plain = MakeFile("plain", "", 0644);
  const std::string link = MakeLink("link", setuid);
  const std::string missing = dir.File("missing");
  struct Case {
    const char* name;
    std::string path;
    unsigned int mode;
    bool expected;
    std::string verboseOutput;
  };
  // Only the file's mode is masked with 0777, not the mode asked for, so a request with a higher
  // bit cannot match. For 04755 the file yields 0755, and the lines show 2541 against 493 in
  // decimal. Likewise 0644 | 0x10000 is 65536 + 420 = 65956, against 420.
  const Case cases[] = {
      {"set-user-ID bit ignored", setuid, 0755, true, ""},
      {"mode with set-user-ID never matches", setuid, 04755, false,
       "Expected permissions 2541\nActual permissions 493\n"},
      {"differing bits", plain, 0600, false, "Expected permissions 384\nActual permissions 420\n"},
      {"link judges its target", link, 0755, true, ""},
      {"high bits of mode count", plain, 0644 | 0x10000u, false,
       "Expected permissions 65956\nActual permissions 420\n"},
      {"missing", missing, 0644, false, "Unable to stat " + missing + "\n"},
  };
  for (const Case& c : cases) {
    bool result = !c.expected;
    EXPECT_EQ(CaptureStdout([&] { result = VerifyPermissions(c.path, c.mode, false); }), "")
        << c.name;
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(CaptureStdout([&] { result = VerifyPermissions(c.path, c.mode, true); }),
              c.verboseOutput)
        << c.name;
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

// Also: lstat's size is the length of a regular file, so a buffer sized by
// it for anything but a link would be 1 GiB here (allocated and zeroed
// before readlink fails). No row may allocate more than a target needs.
TEST_F(FileChecksTest, VerifyLinkComparesTheWholeStoredTarget) {
  const std::string huge = MakeSparseFile("huge", 1ll << 30);
  // Longer than the 64 bytes ReadLinkTarget starts with when lstat reports size 0. A read cut at
  // 64 bytes would wrongly match the row that expects only the first 64.
  const std::string seventy(70, 'a');
  // 3001 bytes with the slash, still below Linux's PATH_MAX of 4096, so it must be read in full.
  const std::string longTarget = "/" + std::string(3000, 'b');
  const std::string file = MakeFile("file");
  const std::string relative = MakeLink("relative", "../elsewhere/target");
  const std::string link70 = MakeLink("link70", seventy);
  const std::string linkLong = MakeLink("linklong", longTarget);
  const std::string missing = dir.File("missing");
  struct Case {
    const char* name;
    std::string link;
    std::string expectedTarget;
    bool expected;
    std::string verboseOutput;
  };
  // The prefix rows go both ways, so a comparison that stops at the shorter text would fail one of
  // them. For the 70-byte link lstat reports 70, the buffer gets 71 bytes, and readlink leaves one
  // unused, which proves the text is complete. The link to the 1 GiB file is sized by its own
  // target text, not by the file.
  const Case cases[] = {
      {"relative target as stored", relative, "../elsewhere/target", true, ""},
      {"different target", relative, "/elsewhere/target", false,
       "Current Target is ../elsewhere/target\nExpected Target is /elsewhere/target\n"},
      {"expected is a prefix of the target", relative, "../elsewhere/tar", false,
       "Current Target is ../elsewhere/target\nExpected Target is ../elsewhere/tar\n"},
      {"target is a prefix of the expected", relative, "../elsewhere/target2", false,
       "Current Target is ../elsewhere/target\nExpected Target is ../elsewhere/target2\n"},
      {"70-byte target in full", link70, seventy, true, ""},
      {"70-byte target's first 64 bytes", link70, seventy.substr(0, 64), false,
       "Current Target is " + seventy + "\nExpected Target is " + seventy.substr(0, 64) + "\n"},
      {"3001-byte target in full", linkLong, longTarget, true, ""},
      {"3001-byte target's first 64 bytes", linkLong, longTarget.substr(0, 64), false,
       "Current Target is " + longTarget + "\nExpected Target is " + longTarget.substr(0, 64) +
           "\n"},
      {"not a link", file, file, false, "Unable to read link from " + file + "\n"},
      {"a directory", dir.Path(), dir.Path(), false,
       "Unable to read link from " + dir.Path() + "\n"},
      {"missing", missing, "x", false, "Unable to read link from " + missing + "\n"},
      {"1 GiB regular file", huge, "x", false, "Unable to read link from " + huge + "\n"},
      {"link to a 1 GiB file", MakeLink("tohuge", huge), huge, true, ""},
  };
  for (const Case& c : cases) {
    bool result = !c.expected;
    EXPECT_EQ(CaptureStdout([&] { result = VerifyLink(c.link, c.expectedTarget, false); }), "")
        << c.name;
    EXPECT_EQ(result, c.expected) << c.name;
    std::size_t largest = 0;
    // The counts are reset and read inside the captured function, so the figure covers VerifyLink
    // with its printing and not the setup of the capture.
    EXPECT_EQ(CaptureStdout([&] {
                qv::testsupport::ResetAllocationCounts();
                result = VerifyLink(c.link, c.expectedTarget, true);
                largest = qv::testsupport::LargestAllocation();
              }),
              c.verboseOutput)
        << c.name;
    EXPECT_EQ(result, c.expected) << c.name;
    // With a PATH_MAX of 4096 the link buffer is at most 4097 bytes, and the longest printed line
    // is little over 3000, so 8192 leaves room for both.
    EXPECT_LE(largest, std::size_t{8192}) << c.name;
  }
}

TEST(AvailableBytesTest, CountsFragmentsAndCapsAtTheLargest32BitCount) {
  // Exactly 4 GiB is 1048576 blocks of 4096; the limit 4294967295 / 4096 is 1048575, so the cap
  // applies. The last row's product is 2^72, which would wrap to 0 in 64 bits; comparing with the
  // quotient first avoids the multiplication. With both sizes 0 the division is skipped and the
  // result is 0.
  const struct {
    const char* name;
    uint64_t blocks;
    uint64_t fragmentSize;
    uint64_t blockSize;
    unsigned int expected;
  } cases[] = {
      {"fragments as large as blocks", 100, 4096, 4096, 409600},
      {"fragments smaller than blocks", 100, 1024, 4096, 102400},
      {"no fragment size: blocks", 100, 0, 4096, 409600},
      {"nothing available", 0, 1024, 4096, 0},
      {"both sizes 0", 100, 0, 0, 0},
      {"largest count that fits", 0xFFFFFFFFull, 1, 4096, 0xFFFFFFFFu},
      {"exactly 4 GiB", 1ull << 20, 4096, 4096, 0xFFFFFFFFu},
      {"product past 64 bits", 1ull << 62, 1024, 4096, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AvailableBytes(c.blocks, c.fragmentSize, c.blockSize), c.expected) << c.name;
  }
}

TEST_F(FileChecksTest, FileSizeOnlyForRegularFilesThatFitTheCount) {
  const std::string tenBytes = MakeFile("ten", "0123456789");
  struct Case {
    const char* name;
    std::string path;
    bool expected;
    unsigned int expectedSize;  // what `size` holds afterwards
  };
  // The largest size accepted is 4294967295. Cut to 32 bits, 4 GiB would become 0 and 5 GiB + 7
  // would become 1073741831, so these rows tell a refusal from a shortened size.
  const Case cases[] = {
      {"empty file", MakeFile("empty"), true, 0},
      {"ten bytes", tenBytes, true, 10},
      {"link to a file", MakeLink("link", tenBytes), true, 10},
      {"largest size that fits", MakeSparseFile("max", 0xFFFFFFFFll), true, 0xFFFFFFFFu},
      {"4 GiB", MakeSparseFile("4g", 0x100000000ll), false, 12345},
      {"5 GiB + 7", MakeSparseFile("5g", 0x140000007ll), false, 12345},
      {"directory", MakeDirectory("dir"), false, 12345},
      {"dangling link", MakeLink("dangling", dir.File("nothing")), false, 12345},
      {"missing", dir.File("missing"), false, 12345},
  };
  for (const Case& c : cases) {
    // Set anew for each row: a refused path must leave 12345 in place, which also shows that
    // nothing was carried over from the row before.
    unsigned int size = 12345;
    EXPECT_EQ(FileSize(c.path, size), c.expected) << c.name;
    EXPECT_EQ(size, c.expectedSize) << c.name;
  }
}

TEST_F(FileChecksTest, FileModificationTimeFollowsLinksAndIsZeroWhenUnreadable) {
  const std::string file = MakeFile("file");
  // utimes takes the access time first and the modification time second. They differ so that
  // returning the access time, 1000, would fail.
  const struct timeval times[2] = {{1000, 0}, {1234567890, 0}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
  EXPECT_EQ(FileModificationTime(file), 1234567890L);
  EXPECT_EQ(FileModificationTime(MakeLink("link", file)), 1234567890L);
  EXPECT_EQ(FileModificationTime(dir.File("missing")), 0L);
  EXPECT_EQ(FileModificationTime(MakeLink("dangling", dir.File("nothing"))), 0L);
}

TEST_F(FileChecksTest, SetPermissionsPassesTheModeUnmasked) {
  const std::string file = MakeFile("file", "", 0644);
  struct stat status {};
  // The modes go beyond 0777 to show that the set-user-ID and sticky bits reach chmod. Mode 0 does
  // not block the next round, since chmod depends on owning the file and stat on searching its
  // directory, not on the file's own bits.
  for (const unsigned int mode : {0600u, 04755u, 0u, 01777u}) {
    EXPECT_TRUE(SetPermissions(file, mode)) << mode;
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask 07777 drops the file type but keeps the three bits above the permissions, which
    // VerifyPermissions would ignore.
    EXPECT_EQ(status.st_mode & 07777u, mode) << mode;
  }
  EXPECT_FALSE(SetPermissions(dir.File("missing"), 0644));
}

TEST_F(FileChecksTest, MountFreeSpaceOfAMissingPathLeavesTheCount) {
  // statvfs fails for the missing path and the function returns before it assigns, so the start
  // value must still be there.
  unsigned int freeBytes = 777;
  EXPECT_FALSE(MountFreeSpace(dir.File("missing"), freeBytes));
  EXPECT_EQ(freeBytes, 777u);
}

}  // namespace
}  // namespace qv::upgrader::utils
