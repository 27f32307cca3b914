/*
 * Writes each record as the payload's decimal length, a colon, the payload and a newline, so "abc"
 * becomes "3:abc" and a line end.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sandbox/standin/stand_ins.h"

namespace qv::sandbox::standin {

void AppendRecord(const char* path, const char* payload, unsigned long length) {
  char prefix[32];
  const int prefixLength = std::snprintf(prefix, sizeof prefix, "%lu:", length);
  if (prefixLength <= 0) return;
  // For "abc": 2 bytes of prefix, 3 of payload and 1 for the newline make 6.
  const size_t total = static_cast<size_t>(prefixLength) + length + 1;
  char* buffer = static_cast<char*>(std::malloc(total));
  if (buffer == nullptr) return;
  std::memcpy(buffer, prefix, static_cast<size_t>(prefixLength));
  // memcpy must not be given a null pointer even for zero bytes, so an empty payload skips it.
  if (length > 0) std::memcpy(buffer + prefixLength, payload, length);
  buffer[total - 1] = '\n';
  // One write to an O_APPEND descriptor: concurrent records never interleave.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const ssize_t written = write(fd, buffer, total);
    (void)written;
    close(fd);
  }
  std::free(buffer);
}

}  // namespace qv::sandbox::standin
