// Reads and writes of the package library that survive interrupted calls.
// A signal arriving during a read or write must not turn into a failed
// upgrade, so both are repeated on EINTR; nothing else is retried.
#pragma once

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace qv::upgradeFile {

// One read, repeated only when a signal interrupted it before any byte came.
// The result of read(): bytes delivered, 0 at the end, -1 with errno set.
inline ssize_t ReadOnce(int fd, unsigned char* buffer, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Writes all `size` bytes, continuing after partial writes and interrupted
// calls. False with errno set when a write fails (EIO when it wrote nothing
// without an error).
inline bool WriteAll(int fd, const unsigned char* bytes, std::size_t size) {
  while (size != 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace qv::upgradeFile
