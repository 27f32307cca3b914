/*
 * Tests replacing a file and checking its directory, on real files in a temporary directory. The
 * failure tests arm one fault, call Write, and disarm before they look at the files, so that their
 * own reads and checks run without it. The fixture supplies the path and disarms again after every
 * test.
 */
#include "fileutil/whole_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "faultinject/fault_injector.h"
#include "testsupport/package_bytes.h"
#include "testsupport/scoped_temp_dir.h"

namespace qv::upgrader::utils {
namespace {

using faultinject::Call;

class WholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    // Makes the directory pass DirectoryIsOwn, so that the link test below fails for being a link
    // and not for its target's mode.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    path = dir.File("stored");
  }
  void TearDown() override { faultinject::Disarm(); }

  // Uses lstat, so a link counts as present even when its target is gone.
  bool Exists(const std::string& name) const {
    struct stat status;
    return ::lstat(name.c_str(), &status) == 0;
  }
  std::string Contents(const std::string& name) const {
    // No test expects this text, so it shows up when a read fills nothing in.
    std::string bytes = "(unreadable)";
    testsupport::ReadFileBytes(name, bytes);
    return bytes;
  }

  testsupport::ScopedTempDir dir;
  std::string path;
};

TEST_F(WholeFileTest, ReplacesTheFileWithExactlyItsModeWhateverTheMask) {
  ASSERT_TRUE(testsupport::WriteFileBytes(path, "old\n"));
  // At creation this mask would cut 0644 down to 0600; only the fchmod in Write brings the full
  // mode back.
  const mode_t mask = ::umask(077);
  const WholeFile file(path);
  const bool written = file.Write("7\n", 2, 0644);
  ::umask(mask);
  // Asserted after the mask is restored, since a failed assertion leaves the test at once.
  ASSERT_TRUE(written) << std::strerror(errno);
  EXPECT_EQ(Contents(path), "7\n");
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_FALSE(Exists(file.NewPath()));
  EXPECT_EQ(file.Directory(), dir.Path());
}

// Each step's failure: the call's errno comes back, "<path>.new" is gone,
// and the file keeps its old bytes, except when only the directory's fsync
// failed (the rename had been made).
TEST_F(WholeFileTest, AFailingStepLeavesTheOldFileAndNoNewFile) {
  struct Case {
    const char* name;
    Call call;
    // Counts calls of that kind within Write: the first Open and Fsync concern the new file, the
    // second the directory.
    unsigned nth;
    int error;
    // True for steps after the rename, where Write fails but the new bytes are already in place.
    bool replaced;
  };
  const Case cases[] = {
      {"create", Call::Open, 1, EACCES, false},
      {"write", Call::Write, 1, ENOSPC, false},
      {"write", Call::Write, 1, EIO, false},
      {"fsync of the file", Call::Fsync, 1, EIO, false},
      {"close", Call::Close, 1, EIO, false},
      {"rename", Call::Rename, 1, EXDEV, false},
      {"directory open", Call::Open, 2, EMFILE, true},
      {"fsync of the directory", Call::Fsync, 2, EIO, true},
  };
  for (const Case& c : cases) {
    // Written anew for each case, because the directory cases leave "new\n" behind.
    ASSERT_TRUE(testsupport::WriteFileBytes(path, "old\n"));
    const WholeFile file(path);
    faultinject::Fault fault;
    fault.call = c.call;
    fault.nth = c.nth;
    fault.errorNumber = c.error;
    faultinject::Arm(fault);
    errno = 0;
    const bool written = file.Write("new\n", 4, 0644);
    // Read before Disarm and the checks, which may change errno.
    const int error = errno;
    faultinject::Disarm();
    // Shows that Write reached the chosen call, so the failure is the planted one.
    EXPECT_TRUE(faultinject::FaultApplied()) << c.name;
    EXPECT_FALSE(written) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(Contents(path), c.replaced ? "new\n" : "old\n") << c.name;
    EXPECT_FALSE(Exists(file.NewPath())) << c.name;
  }
}

// A write cut short goes on from where it stopped.
TEST_F(WholeFileTest, AShortWriteIsContinued) {
  const WholeFile file(path);
  faultinject::Fault fault;
  fault.call = Call::Write;
  fault.kind = faultinject::FaultKind::Short;
  // One byte of the 11 is taken at first, so the other ten need a further write.
  fault.shortLength = 1;
  faultinject::Arm(fault);
  const bool written = file.Write("4294967295\n", 11, 0644);
  faultinject::Disarm();
  EXPECT_TRUE(written);
  EXPECT_EQ(Contents(path), "4294967295\n");
}

// Another user's "<path>.new" link to a file of its choosing: the link is
// removed, never written through.
TEST_F(WholeFileTest, ALeftoverLinkIsRemovedAndItsTargetUntouched) {
  const std::string target = dir.File("passwd");
  ASSERT_TRUE(testsupport::WriteFileBytes(target, "root:x:0:0\n"));
  const WholeFile file(path);
  // With this link in place exclusive creation would fail, so Write succeeds only by removing it
  // first.
  ASSERT_EQ(::symlink(target.c_str(), file.NewPath().c_str()), 0);
  ASSERT_TRUE(file.Write("9\n", 2, 0644));
  EXPECT_EQ(Contents(target), "root:x:0:0\n");
  EXPECT_EQ(Contents(path), "9\n");
  // The name is free again because Write renamed its new file away; this time RemoveLeftover is
  // tried alone.
  ASSERT_EQ(::symlink(target.c_str(), file.NewPath().c_str()), 0);
  file.RemoveLeftover();
  EXPECT_FALSE(Exists(file.NewPath()));
  EXPECT_EQ(Contents(target), "root:x:0:0\n");
}

TEST_F(WholeFileTest, TheDirectoryMustBeTheProgramsOwn) {
  // The same name becomes in turn nothing, a file, a link and a directory.
  const std::string sub = dir.File("sub");
  char wrong[256];
  EXPECT_FALSE(WholeFile(sub + "/f").DirectoryIsOwn(wrong, sizeof wrong));
  EXPECT_EQ(std::string(wrong), sub + " is missing");
  ASSERT_TRUE(testsupport::WriteFileBytes(sub, ""));
  EXPECT_FALSE(WholeFile(sub + "/f").DirectoryIsOwn(wrong, sizeof wrong));
  EXPECT_EQ(std::string(wrong), sub + " is not a directory");
  ASSERT_EQ(::unlink(sub.c_str()), 0);
  // The target is a directory that would pass, so following the link would give the wrong answer.
  ASSERT_EQ(::symlink(dir.Path().c_str(), sub.c_str()), 0);
  EXPECT_FALSE(WholeFile(sub + "/f").DirectoryIsOwn(wrong, sizeof wrong));
  EXPECT_EQ(std::string(wrong), sub + " is a symbolic link");
  ASSERT_EQ(::unlink(sub.c_str()), 0);
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  EXPECT_TRUE(WholeFile(sub + "/f").DirectoryIsOwn(wrong, sizeof wrong));
  // Group write, others' write, then both with the sticky bit, which does not excuse them.
  for (const mode_t mode : {0775u, 0757u, 01777u}) {
    ASSERT_EQ(::chmod(sub.c_str(), mode), 0);
    EXPECT_FALSE(WholeFile(sub + "/f").DirectoryIsOwn(wrong, sizeof wrong)) << mode;
    EXPECT_EQ(std::string(wrong), sub + " is writable by group or others");
  }
  // Giving a directory to another user takes root, so other users skip this part.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
    ASSERT_EQ(::chown(sub.c_str(), 1000, 1000), 0);
    EXPECT_FALSE(WholeFile(sub + "/f").DirectoryIsOwn(wrong, sizeof wrong));
    EXPECT_EQ(std::string(wrong), sub + " is owned by uid 1000");
  }
  // A text longer than the room is cut, not overrun.
  char small[8];
  // The message needs more than seven characters, so the buffer ends up with seven and the
  // terminator.
  EXPECT_FALSE(WholeFile(dir.File("x/y/f")).DirectoryIsOwn(small, sizeof small));
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

}  // namespace
}  // namespace qv::upgrader::utils
