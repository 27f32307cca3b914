// The descriptor I/O helpers on pipes and files: whole transfers across
// partial reads and writes, interrupted calls, offsets left alone.
#include "fileutil/descriptor_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testsupport/scoped_temp_dir.h"

namespace qv::upgrader::utils {
namespace {

// Byte i is (7i + 3) mod 256: 3, 10, 17 and so on. As 7 is odd, all 256 values occur before the
// sequence repeats, so bytes displaced by anything but a multiple of 256 show up in a comparison.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return bytes;
}

// Owns both ends, each closable on its own: a reader sees the end of the data only once the write
// end is closed.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    readEnd = UniqueFd(fds[0]);
    writeEnd = UniqueFd(fds[1]);
  }
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// More than a pipe holds, so both sides move it in many partial transfers.
TEST(DescriptorIoTest, MovesEverythingThroughAPipe) {
  const std::string sent = Pattern(1 << 20);
  Pipe pipe;
  // The writer needs its own thread: once the pipe is full, write() blocks until someone reads, so
  // a single thread would hang here.
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(pipe.writeEnd.Get(), sent));
    pipe.writeEnd.Close();
  });
  // ReadAll appends, so the text already present must still stand before the received bytes.
  std::string received = "kept:";
  EXPECT_TRUE(ReadAll(pipe.readEnd.Get(), received));
  writer.join();
  EXPECT_EQ(received, "kept:" + sent);
}

// Does nothing, but has to be a real handler: an ignored signal would not interrupt read() at all.
void IgnoreSignal(int) {}

// A timer signal without SA_RESTART interrupts the blocked read again and
// again; none of that may reach the caller.
TEST(DescriptorIoTest, InterruptedReadsAreRepeated) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: read() fails with EINTR
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &saved), 0);
  const itimerval every2ms = {{0, 2000}, {0, 2000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every2ms, nullptr), 0);

  Pipe pipe;
  std::thread writer([&] {
    // Keeps the pipe empty for about 25 timer periods of 2 ms, so the read is blocked while
    // signals arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(WriteAll(pipe.writeEnd.Get(), std::string("late")));
    pipe.writeEnd.Close();
  });
  std::string received;
  const bool read = ReadAll(pipe.readEnd.Get(), received);
  writer.join();

  // The timer stops before the old handler returns, because the default action of SIGALRM ends the
  // process.
  const itimerval off = {{0, 0}, {0, 0}};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &saved, nullptr);
  EXPECT_TRUE(read);
  EXPECT_EQ(received, "late");
}

// The bounded reads gather a pipe's partial transfers, stop at their bound
// (leaving the rest for the next read) or at the end, and tell the two apart.
TEST(DescriptorIoTest, BoundedReadsStopAtTheirBoundOrTheEnd) {
  const std::string sent = Pattern(200000);
  Pipe pipe;
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(pipe.writeEnd.Get(), sent));
    pipe.writeEnd.Close();
  });
  // The 200,000 bytes are taken as 150,000, then exactly 40,000, then up to 20,000, of which
  // 10,000 remain before the writer's close marks the end.
  std::string first(150000, '\0');
  std::size_t length = 1;
  EXPECT_TRUE(ReadUpTo(pipe.readEnd.Get(), &first[0], first.size(), length));
  EXPECT_EQ(length, first.size());
  std::string second(40000, '\0');
  EXPECT_TRUE(ReadExactly(pipe.readEnd.Get(), &second[0], second.size()));
  std::string rest(20000, '\0');
  EXPECT_TRUE(ReadUpTo(pipe.readEnd.Get(), &rest[0], rest.size(), length));
  writer.join();
  EXPECT_EQ(length, 10000u);
  EXPECT_EQ(first + second + rest.substr(0, length), sent);

  testsupport::ScopedTempDir dir;
  ASSERT_TRUE(WriteFileBytes(dir.File("short"), "abc"));
  UniqueFd file(::open(dir.File("short").c_str(), O_RDONLY | O_CLOEXEC));
  char bytes[4] = {};
  // Starts non-zero, so the 0 found afterwards must have been set by ReadExactly to mark an early
  // end.
  errno = EINVAL;
  EXPECT_FALSE(ReadExactly(file.Get(), bytes, sizeof bytes));
  EXPECT_EQ(errno, 0) << "the end came first";
  EXPECT_EQ(std::string(bytes, 3), "abc");

  UniqueFd directory(::open(dir.Path().c_str(), O_RDONLY | O_CLOEXEC));
  errno = 0;
  EXPECT_FALSE(ReadUpTo(directory.Get(), bytes, sizeof bytes, length));
  EXPECT_EQ(errno, EISDIR);
  // Was 10,000 from the pipe; the bounded read resets it before its first call, so a failure there
  // reports no bytes.
  EXPECT_EQ(length, 0u);
  errno = 0;
  EXPECT_FALSE(ReadExactly(directory.Get(), bytes, sizeof bytes));
  EXPECT_EQ(errno, EISDIR);
}

TEST(DescriptorIoTest, PositionedCallsLeaveTheOffsetAlone) {
  testsupport::ScopedTempDir dir;
  const std::string path = dir.File("f");
  ASSERT_TRUE(WriteFileBytes(path, "0123456789"));
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  // The positioned calls below must leave this offset at 4, which the closing ReadAll verifies by
  // returning "4567ab".
  ASSERT_EQ(::lseek(fd.Get(), 4, SEEK_SET), 4);

  ASSERT_TRUE(WriteAllAt(fd.Get(), "ab", 2, 8));
  std::string whole;
  ASSERT_TRUE(ReadAllFromStart(fd.Get(), whole));
  EXPECT_EQ(whole, "01234567ab");
  char byte = 0;
  ASSERT_EQ(ReadOnceAt(fd.Get(), &byte, 1, 1), 1);
  EXPECT_EQ(byte, '1');

  char middle[3] = {};
  // Offset 6 gives '6' and '7' from the original contents and 'a' from the write at offset 8.
  ASSERT_TRUE(ReadExactlyAt(fd.Get(), middle, sizeof middle, 6));
  EXPECT_EQ(std::string(middle, 3), "67a");
  std::size_t length = 0;
  ASSERT_TRUE(ReadUpToAt(fd.Get(), middle, sizeof middle, 8, length));
  EXPECT_EQ(std::string(middle, length), "ab");
  errno = EINVAL;
  // Two bytes remain from offset 8, where ReadUpToAt succeeds with a length of 2 but the exact
  // form fails.
  EXPECT_FALSE(ReadExactlyAt(fd.Get(), middle, sizeof middle, 8));
  EXPECT_EQ(errno, 0) << "the end came first";

  std::string rest;
  ASSERT_TRUE(ReadAll(fd.Get(), rest));
  EXPECT_EQ(rest, "4567ab");
}

TEST(DescriptorIoTest, FailuresKeepErrnoAndLeaveTheOutputAlone) {
  testsupport::ScopedTempDir dir;
  std::string bytes = "untouched";
  errno = 0;
  EXPECT_FALSE(ReadFileBytes(dir.File("missing"), bytes));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(bytes, "untouched");

  // A directory opens for reading but cannot be read.
  errno = 0;
  // This time the open succeeds and the read fails, so errno must also survive the UniqueFd
  // destructor that runs on return.
  EXPECT_FALSE(ReadFileBytes(dir.Path(), bytes));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(bytes, "untouched");

  errno = 0;
  EXPECT_FALSE(WriteFileBytes(dir.File("no/such/dir"), "x"));
  EXPECT_EQ(errno, ENOENT);

  Pipe pipe;
  // With no reader left, a write fails with EPIPE, but it also raises SIGPIPE, which would end the
  // test process unless ignored first.
  pipe.readEnd.Close();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  errno = 0;
  EXPECT_FALSE(WriteAll(pipe.writeEnd.Get(), std::string("x")));
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
}  // namespace qv::upgrader::utils
