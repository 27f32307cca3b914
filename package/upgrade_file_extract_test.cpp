/*
 * Exercises UpgradeFile::ExtractFile against a real package in a temporary directory: what it
 * copies, how it treats whatever already stands at the destination, and what it leaves behind on
 * failure. The fixture builds and parses one package, and the tests then extract by index from the
 * offsets that parse recorded. The reader has no events object, so progress goes to standard
 * output, where the fixture captures it for comparison. Cases that could block or that change
 * process limits run under RunWithAlarm and report through small status numbers.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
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

// lstat does not follow links, so a dangling link left at the path still counts as existing.
bool Exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// On failure the result is 07777, which equals none of the modes expected here, so a missing file
// fails the comparison.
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
    // With 128-byte headers the payloads start at 256, 394 and 522: 128 + 128 = 256, then 256 + 10
    // + 128 = 394, then 394 + 0 + 128 = 522. The package ends at 522 + 2500 = 3022, and the tests
    // that cut it short rely on these offsets.
    packageBytes = BuildPackageBytes({PatternBytes(10, 1), "", PatternBytes(2500, 2)});
    ASSERT_TRUE(WriteFileBytes(packagePath, packageBytes));
    bool parsed = false;
    CaptureStdout([&] { parsed = reader.ParseFile(packagePath); });
    ASSERT_TRUE(parsed) << reader.ErrorMessage();
  }

  // Each call replaces `output`, so a check on it must come before the next Extract.
  bool Extract(unsigned index, const std::string& destination) {
    bool result = false;
    output = CaptureStdout([&] { result = reader.ExtractFile(index, destination); });
    return result;
  }

  std::string Contents(const std::string& path) {
    std::string bytes;
    // A function that returns a value cannot use ASSERT, so an unreadable file is recorded as a
    // failure and the test goes on.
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
  // Three inner files make 3 the first index out of range. The index is tested before the package
  // is opened or a progress line is written, hence the empty output.
  EXPECT_FALSE(Extract(3, destination));
  EXPECT_EQ(reader.ErrorMessage(), "Invalid offset");
  EXPECT_EQ(output, "");
  EXPECT_FALSE(Exists(destination));

  // Knowing the path is not enough: until ParseFile has run there are no payload offsets, so even
  // index 0 is refused.
  UpgradeFile unparsed(packagePath);
  EXPECT_FALSE(unparsed.ExtractFile(0, destination));
  EXPECT_EQ(unparsed.ErrorMessage(), "Invalid offset");
  EXPECT_FALSE(Exists(destination));
}

// An existing destination is replaced by a new file, not written into: it
// takes the new file's mode, and a second name of the old file keeps the old
// bytes.
TEST_F(ExtractFileTest, ExistingDestinationIsReplacedByANewFile) {
  const std::string destination = dir.File("existing");
  // The old content is far longer than the 10-byte payload, so writing over it without replacing
  // it would leave a tail of z.
  ASSERT_TRUE(WriteFileBytes(destination, std::string(5000, 'z')));
  ASSERT_EQ(::chmod(destination.c_str(), 0640), 0);
  const std::string secondName = dir.File("second-name");
  ASSERT_EQ(::link(destination.c_str(), secondName.c_str()), 0);
  // The mask belongs to the whole process. It is put back before the first assertion, because a
  // failing ASSERT returns at once and would leave it changed for later tests.
  const mode_t previous = ::umask(022);
  const bool extracted = Extract(0, destination);
  ::umask(previous);
  ASSERT_TRUE(extracted) << reader.ErrorMessage();
  EXPECT_EQ(Contents(destination), PatternBytes(10, 1));
  EXPECT_EQ(PermissionBits(destination), 0755u);
  EXPECT_EQ(Contents(secondName), std::string(5000, 'z'));

  // Empty payload: an empty file.
  ASSERT_TRUE(Extract(1, destination)) << reader.ErrorMessage();
  // With a size of 0 the copy loop never runs. The 10 bytes of the previous extraction disappear
  // because the destination is made anew before the loop.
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
  // The mode is 0755 with the mask's bits cleared: 0755 less 077 gives 0700. Mask 0 shows that
  // write permission for group and others is not asked for in the first place.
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
  // The destination is created before the "Bytes to extract" line is sent, so a failure there
  // prints nothing.
  EXPECT_EQ(output, "");
}

// What another user may plant at a destination in /tmp is removed and a
// new file made in its place; nothing it points at or holds outside is
// written or removed, and a FIFO never blocks the extraction.
TEST_F(ExtractFileTest, WhateverIsPlantedAtTheDestinationIsReplaced) {
  const std::string outside = dir.File("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string victim = outside + "/victim";
  ASSERT_TRUE(WriteFileBytes(victim, "precious"));

  struct Case {
    const char* name;
    std::function<bool(const std::string&)> plant;
  };
  const Case cases[] = {
      {"link to a file",
       [&](const std::string& p) { return ::symlink(victim.c_str(), p.c_str()) == 0; }},
      {"dangling link",
       [&](const std::string& p) {
         // Opening this link with O_CREAT would create its target outside, which the check on
         // would-be-created below detects.
         return ::symlink((outside + "/would-be-created").c_str(), p.c_str()) == 0;
       }},
      {"link to a directory",
       [&](const std::string& p) { return ::symlink(outside.c_str(), p.c_str()) == 0; }},
      {"hard link", [&](const std::string& p) { return ::link(victim.c_str(), p.c_str()) == 0; }},
      {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
      {"directory tree with links inside",
       [&](const std::string& p) {
         // The chmod to 0 must come last, since an ordinary user could add nothing to "a" after
         // it. It also means that whoever removes the tree has to restore the permissions before
         // emptying that directory.
         return ::mkdir(p.c_str(), 0777) == 0 && ::mkdir((p + "/a").c_str(), 0755) == 0 &&
                ::mkdir((p + "/a/b").c_str(), 0700) == 0 && WriteFileBytes(p + "/a/b/file", "x") &&
                ::mkfifo((p + "/a/fifo").c_str(), 0600) == 0 &&
                ::symlink(outside.c_str(), (p + "/a/b/to-outside").c_str()) == 0 &&
                ::symlink(victim.c_str(), (p + "/to-victim").c_str()) == 0 &&
                ::link(victim.c_str(), (p + "/a/hard").c_str()) == 0 &&
                ::mkdir((p + "/empty").c_str(), 0755) == 0 && ::chmod((p + "/a").c_str(), 0) == 0;
       }},
  };
  for (const Case& c : cases) {
    // `c` refers to an element of the array, so the pointer difference is its index and each case
    // gets its own destination.
    const std::string destination = dir.File(std::string("planted-") + std::to_string(&c - cases));
    ASSERT_TRUE(c.plant(destination)) << c.name << ": " << std::strerror(errno);
    std::string message;
    // Opening a FIFO for writing blocks while it has no reader, hence the alarm. Inside, lstat
    // exposes a link that survived, and a link count of 1 rules out the planted hard link to the
    // victim.
    const int status = RunWithAlarm([&] {
      if (!reader.ExtractFile(2, destination)) return 1;
      struct stat made;
      return ::lstat(destination.c_str(), &made) == 0 && S_ISREG(made.st_mode) && made.st_nlink == 1
                 ? 0
                 : 2;
    });
    EXPECT_EQ(status, 0) << c.name << ": -1 blocked, 1 failed, 2 not a new file";
    EXPECT_EQ(Contents(destination), PatternBytes(2500, 2)) << c.name;
    EXPECT_EQ(Contents(victim), "precious") << c.name;
    EXPECT_FALSE(Exists(outside + "/would-be-created")) << c.name;
  }
}

// A file size limit makes the second 1,024-byte write fail: the half-written
// destination goes, so no partial file is left taking space.
TEST_F(ExtractFileTest, WriteFailureRemovesThePartialDestination) {
  const std::string destination = dir.File("limited");
  const std::string expected =
      "Couldn't write extraction file " + destination + ": error: " + std::strerror(EFBIG);
  // SIGXFSZ would by default end the process at the limit; with the signal ignored, write fails
  // with EFBIG and ExtractFile can report it.
  const int status = RunWithAlarm([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit lies between the first piece, which ends at 1,024, and the second, which would end
    // at 2,048, so the failure comes after some data has been written.
    const rlimit limit{1500, 1500};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    if (reader.ExtractFile(2, destination)) return 1;
    return reader.ErrorMessage() == expected ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: succeeded; 2: other message; 3: no limit";
  EXPECT_FALSE(Exists(destination));
}

// The reader opens the package by path again for each extraction, and does so before it touches
// the destination, so nothing is created there.
TEST_F(ExtractFileTest, PackageRemovedAfterParse) {
  ASSERT_EQ(::unlink(packagePath.c_str()), 0);
  const std::string destination = dir.File("out");
  EXPECT_FALSE(Extract(0, destination));
  EXPECT_EQ(reader.ErrorMessage(),
            "Couldn't open upgrade file " + packagePath + ": error: No such file or directory");
  EXPECT_FALSE(Exists(destination));
}

// A read that fails removes the partial destination, as a write that fails
// does: half a file is of no use, and it holds space "/" may be short of.
TEST_F(ExtractFileTest, PackageCutShortAfterParseLeavesNoPartialDestination) {
  // Cut 1,000 bytes into the 2,500-byte payload at offset 522.
  ASSERT_EQ(::truncate(packagePath.c_str(), 522 + 1000), 0);
  const std::string destination = dir.File("out");
  // The first read delivers the 1,000 bytes left and they are written; the next finds the end with
  // 1,500 still to come, which counts as a failed read.
  EXPECT_FALSE(Extract(2, destination));
  EXPECT_EQ(reader.ErrorMessage(), "Error reading internal file to extract");
  EXPECT_FALSE(Exists(destination));

  // Cut before the payload starts: the first read finds the end at once.
  ASSERT_EQ(::truncate(packagePath.c_str(), 300), 0);
  // Seeking to 522 in a 300-byte file succeeds, so the destination has already been created when
  // the read returns nothing, and it has to be removed again.
  EXPECT_FALSE(Extract(2, destination));
  EXPECT_EQ(reader.ErrorMessage(), "Error reading internal file to extract");
  EXPECT_FALSE(Exists(destination));
}

TEST_F(ExtractFileTest, InnerFilesAcceptedBeforeAFailedParseCanBeExtracted) {
  std::string damaged = packageBytes;
  // The last byte belongs to the third payload, so flipping one bit breaks that digest alone,
  // after the first two inner files have been accepted.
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
  // Only two offsets were recorded, so index 2, valid for the undamaged package, is now out of
  // range.
  EXPECT_FALSE(partial.ExtractFile(2, destination));
  EXPECT_EQ(partial.ErrorMessage(), "Invalid offset");
}

}  // namespace
