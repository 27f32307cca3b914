#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "package/package_format.h"
#include "package/upgrade_file.h"

namespace qv::upgradeFile {

namespace {

// Writes all `size` bytes, continuing after partial writes and interrupted
// calls. False with errno set when a write fails.
bool WriteAll(int fd, const unsigned char* bytes, std::size_t size) {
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

}  // namespace

bool UpgradeFile::ExtractFile(unsigned index, const std::string& destinationPath) {
  if (index >= payloadOffsets.size()) {
    errorMessage = "Invalid offset";
    return false;
  }

  // Non-blocking for the same reason as in ParseFile: the package may have
  // been replaced by a FIFO since.
  upgrader::utils::UniqueFd package(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!package.Valid()) {
    errorMessage = upgrader::utils::SystemErrorText("Couldn't open upgrade file ", path, errno);
    return false;
  }
  if (::lseek(package.Get(), static_cast<off_t>(payloadOffsets[index]), SEEK_SET) < 0) {
    errorMessage =
        upgrader::utils::SystemErrorText("Unable to find internal file in ", path, errno);
    return false;
  }

  // The program runs as root and its destinations lie in world-writable
  // /tmp: refuse a planted symbolic link instead of writing through it.
  upgrader::utils::UniqueFd destination(
      ::open(destinationPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!destination.Valid()) {
    errorMessage =
        upgrader::utils::SystemErrorText("Couldn't open extraction file ", destinationPath, errno);
    return false;
  }

  const uint32_t payloadSize = innerFiles[index]->FileSize();
  std::printf("Bytes to extract %u\n", payloadSize);
  std::fflush(stdout);

  unsigned char buffer[format::kWorkBufferSize];
  uint32_t remaining = payloadSize;
  while (remaining != 0) {
    const std::size_t chunk = remaining < sizeof buffer ? remaining : sizeof buffer;
    ssize_t got;
    do {
      got = ::read(package.Get(), buffer, chunk);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      errorMessage = "Error reading internal file to extract";
      return false;
    }
    if (!WriteAll(destination.Get(), buffer, static_cast<std::size_t>(got))) {
      errorMessage = upgrader::utils::SystemErrorText("Couldn't write extraction file ",
                                                      destinationPath, errno);
      return false;
    }
    remaining -= static_cast<uint32_t>(got);
  }

  // A failing close can be the first report of a write that did not reach
  // the file system.
  if (!destination.Close()) {
    errorMessage =
        upgrader::utils::SystemErrorText("Couldn't write extraction file ", destinationPath, errno);
    return false;
  }
  return true;
}

}  // namespace qv::upgradeFile
