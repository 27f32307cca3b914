/*
 * Makes real system calls through the injector and compares what the caller saw with what the
 * trace recorded. The calls run against a ten-byte file that the fixture creates afresh in a
 * temporary directory. Arming brackets just the calls under test, and the trace and the applied
 * flag outlive Disarm, so they are examined afterwards.
 */
#include "faultinject/fault_injector.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/package_bytes.h"
#include "testsupport/scoped_temp_dir.h"

namespace qv::faultinject {
namespace {

class FaultInjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    path = dir.File("data");
    ASSERT_TRUE(testsupport::WriteFileBytes(path, "0123456789"));
  }
  // Runs even when a test body returned early, so no armed fault carries over to the next test.
  void TearDown() override { Disarm(); }

  testsupport::ScopedTempDir dir;
  std::string path;
};

TEST_F(FaultInjectorTest, DisarmedCallsPassThroughAndAreNotCounted) {
  Arm();
  Disarm();
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[16];
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 10);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_TRUE(Trace().empty());
}

TEST_F(FaultInjectorTest, FailsOnlyTheNthCallOfItsKind) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Fault fault;
  fault.call = Call::Read;
  fault.nth = 2;
  fault.errorNumber = EIO;
  Arm(fault);
  char buffer[4];
  const ssize_t first = ::read(fd, buffer, 4);
  errno = 0;
  const ssize_t second = ::read(fd, buffer, 4);
  const int secondErrno = errno;
  // The first read took bytes 0 to 3, so this one gets 4 to 7; had the failed read moved the
  // position, just two bytes would be left.
  const ssize_t third = ::read(fd, buffer, 4);
  Disarm();
  ::close(fd);
  EXPECT_EQ(first, 4);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(secondErrno, EIO);
  EXPECT_EQ(third, 4);  // the failed read consumed nothing
  EXPECT_TRUE(FaultApplied());
  ASSERT_EQ(Trace().size(), 3u);
  EXPECT_TRUE(Trace()[1].injected);
  EXPECT_EQ(CountOf(Call::Read), 3u);
}

TEST_F(FaultInjectorTest, ShortReadMovesTheFilePositionOnlyByWhatItDelivered) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Fault fault;
  fault.call = Call::Read;
  fault.kind = FaultKind::Short;
  fault.shortLength = 3;
  Arm(fault);
  char buffer[16] = {};
  const ssize_t first = ::read(fd, buffer, 8);
  // Continues behind the 3 bytes delivered and gets the remaining 7 of the 8 asked for; a position
  // moved by the full 8 would leave 2.
  const ssize_t second = ::read(fd, buffer + 3, 8);
  Disarm();
  ::close(fd);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 7);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
}

TEST_F(FaultInjectorTest, FailedCloseStillReleasesTheDescriptor) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Fault fault;
  fault.call = Call::Close;
  fault.errorNumber = EIO;
  Arm(fault);
  const int result = ::close(fd);
  Disarm();
  EXPECT_EQ(result, -1);
  // No open comes between the close and this check, so the number cannot have been reused.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FaultInjectorTest, OpenWithCreateGetsItsMode) {
  const std::string created = dir.File("created");
  // With no bits masked, the file's mode shows exactly what open was given; a mask of 077 would
  // turn 0750 into 0700.
  const mode_t oldMask = ::umask(0);
  Arm();
  const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0750);
  Disarm();
  ::umask(oldMask);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat status {};
  ASSERT_EQ(::stat(created.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0750u);
  ASSERT_EQ(Trace().size(), 1u);
  EXPECT_EQ(Trace()[0].path, created);
}

}  // namespace
}  // namespace qv::faultinject
