// Reads and writes on file descriptors that survive interrupted calls and
// partial transfers. A signal arriving during a read or write must not turn
// into a failed upgrade or a lost test result, so calls are repeated on EINTR;
// nothing else is retried. Every loop over read() and write() in the
// project's libraries and tools goes through these functions, bounded reads
// (ReadUpTo, ReadExactly and their positioned forms) included.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fileutil/unique_fd.h"

namespace qv::upgrader::utils {

// One read, repeated only when a signal interrupted it before any byte came.
// The result of read(): bytes delivered, 0 at the end, -1 with errno set.
inline ssize_t ReadOnce(int fd, void* buffer, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

// As ReadOnce, at `offset` without moving the descriptor's own offset.
inline ssize_t ReadOnceAt(int fd, void* buffer, std::size_t size, uint64_t offset) {
  ssize_t got;
  do {
    got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

namespace detail {

// The loop of ReadUpTo and ReadUpToAt: `readOnce(next, left, done)` makes
// one read of the `left` bytes wanted, `done` bytes having come before.
template <typename ReadOnceFrom>
bool ReadBounded(void* buffer, std::size_t size, std::size_t& length, ReadOnceFrom readOnce) {
  auto* next = static_cast<unsigned char*>(buffer);
  length = 0;
  while (length < size) {
    const ssize_t got = readOnce(next + length, size - length, length);
    if (got < 0) return false;
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace detail

// Reads from the descriptor's offset until `size` bytes have come or the
// end: `length` is how many came. False with errno set when a read fails;
// `length` then holds what came before the failure.
inline bool ReadUpTo(int fd, void* buffer, std::size_t size, std::size_t& length) {
  return detail::ReadBounded(buffer, size, length, [fd](void* next, std::size_t left, uint64_t) {
    return ReadOnce(fd, next, left);
  });
}

// As ReadUpTo, from `offset` on, without moving the descriptor's own offset.
inline bool ReadUpToAt(int fd, void* buffer, std::size_t size, uint64_t offset,
                       std::size_t& length) {
  return detail::ReadBounded(buffer, size, length,
                             [fd, offset](void* next, std::size_t left, uint64_t done) {
                               return ReadOnceAt(fd, next, left, offset + done);
                             });
}

// Reads exactly `size` bytes from the descriptor's offset. False with errno
// set when a read fails, and false with errno 0 when the end comes first.
inline bool ReadExactly(int fd, void* buffer, std::size_t size) {
  std::size_t length = 0;
  if (!ReadUpTo(fd, buffer, size, length)) return false;
  if (length == size) return true;
  errno = 0;
  return false;
}

// As ReadExactly, from `offset` on, without moving the descriptor's own
// offset.
inline bool ReadExactlyAt(int fd, void* buffer, std::size_t size, uint64_t offset) {
  std::size_t length = 0;
  if (!ReadUpToAt(fd, buffer, size, offset, length)) return false;
  if (length == size) return true;
  errno = 0;
  return false;
}

namespace detail {

// The loop of WriteAll and WriteAllAt: `writeSome(bytes, size, done)` makes
// one write of the `size` bytes left, `done` bytes having gone before.
template <typename WriteSome>
bool WriteEvery(const void* bytes, std::size_t size, WriteSome writeSome) {
  const auto* next = static_cast<const unsigned char*>(bytes);
  uint64_t done = 0;
  while (size != 0) {
    const ssize_t written = writeSome(next, size, done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    next += written;
    done += static_cast<uint64_t>(written);
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The loop of ReadAll and ReadAllFromStart: `readSome(buffer, size, done)`
// makes one read, `done` bytes having come before.
template <typename ReadSome>
bool ReadEvery(std::string& bytes, ReadSome readSome) {
  char buffer[65536];
  uint64_t done = 0;
  for (;;) {
    const ssize_t got = readSome(buffer, sizeof buffer, done);
    if (got == 0) return true;
    if (got < 0) return false;
    bytes.append(buffer, static_cast<std::size_t>(got));
    done += static_cast<uint64_t>(got);
  }
}

}  // namespace detail

// Writes all `size` bytes, continuing after partial writes and interrupted
// calls. False with errno set when a write fails (EIO when it wrote nothing
// without an error).
inline bool WriteAll(int fd, const void* bytes, std::size_t size) {
  return detail::WriteEvery(bytes, size, [fd](const void* next, std::size_t left, uint64_t) {
    return ::write(fd, next, left);
  });
}

inline bool WriteAll(int fd, const std::string& bytes) {
  return WriteAll(fd, bytes.data(), bytes.size());
}

// As WriteAll, from `offset` on, without moving the descriptor's own offset.
inline bool WriteAllAt(int fd, const void* bytes, std::size_t size, uint64_t offset) {
  return detail::WriteEvery(bytes, size,
                            [fd, offset](const void* next, std::size_t left, uint64_t done) {
                              return ::pwrite(fd, next, left, static_cast<off_t>(offset + done));
                            });
}

// Reads from the descriptor's offset to the end (of the file, or until every
// writer of a pipe has closed it), appending to `bytes`. False with errno set
// when a read fails; `bytes` then holds what came before the failure.
inline bool ReadAll(int fd, std::string& bytes) {
  return detail::ReadEvery(
      bytes, [fd](void* buffer, std::size_t size, uint64_t) { return ReadOnce(fd, buffer, size); });
}

// As ReadAll, from offset 0, without moving the descriptor's own offset.
inline bool ReadAllFromStart(int fd, std::string& bytes) {
  return detail::ReadEvery(bytes, [fd](void* buffer, std::size_t size, uint64_t done) {
    return ReadOnceAt(fd, buffer, size, done);
  });
}

// The whole contents of the file at `path`. True with `bytes` replaced; false
// with errno set (and `bytes` untouched) when it cannot be opened or read.
inline bool ReadFileBytes(const std::string& path, std::string& bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  std::string contents;
  if (!ReadAll(fd.Get(), contents)) return false;
  bytes = std::move(contents);
  return true;
}

// Creates or truncates the file at `path` (mode 0666 before the umask, as
// fopen does) and writes `bytes` into it. False with errno set on failure.
inline bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.Valid() || !WriteAll(fd.Get(), bytes)) return false;
  if (!fd.Close()) return false;
  return true;
}

}  // namespace qv::upgrader::utils
