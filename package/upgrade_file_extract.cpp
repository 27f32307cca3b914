#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "package/extraction_destination.h"
#include "package/package_format.h"
#include "package/upgrade_file.h"

namespace qv::upgradeFile {

namespace {

using upgrader::utils::ReadOnce;
using upgrader::utils::WriteAll;

// The text of a failed call on `path`, with errno taken before the message
// is assembled: building the strings could otherwise change it first.
std::string ErrnoText(const char* actionAndSpace, const std::string& path) {
  const int error = errno;
  return upgrader::utils::SystemErrorText(actionAndSpace, path, error);
}

}  // namespace

bool UpgradeFile::ExtractFile(unsigned index, const std::string& destinationPath) {
  if (index >= payloadOffsets.size()) {
    errorMessage = "Invalid offset";
    return false;
  }

  // Non-blocking for the same reason as in ParseFile: the package may have
  // been replaced by a FIFO since.
#if QV_SIGNING_BUILD
  // As in ParseFile: never through a link, and a link in the package's
  // place is a changed package too.
  upgrader::utils::UniqueFd package(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!package.Valid() && errno == ELOOP) {
    errorMessage = "Package changed after verification";
    return false;
  }
#else
  upgrader::utils::UniqueFd package(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
#endif
  if (!package.Valid()) {
    errorMessage = ErrnoText("Couldn't open upgrade file ", path);
    return false;
  }
#if QV_SIGNING_BUILD
  if (!signing::IsVerifiedPackage(package.Get(), verifiedPackage)) {
    errorMessage = "Package changed after verification";
    return false;
  }
#endif
  if (::lseek(package.Get(), static_cast<off_t>(payloadOffsets[index]), SEEK_SET) < 0) {
    errorMessage = ErrnoText("Unable to find internal file in ", path);
    return false;
  }

  // Whatever another user left at the destination is removed, never written
  // through (package/extraction_destination.h).
  ExtractionFile destination;
  if (!CreateExtractionFile(destinationPath, destination, errorMessage)) return false;

  const uint32_t payloadSize = innerFiles[index]->FileSize();
  std::printf("Bytes to extract %u\n", payloadSize);
  std::fflush(stdout);

  unsigned char buffer[format::kWorkBufferSize];
  uint32_t remaining = payloadSize;
  while (remaining != 0) {
    const std::size_t chunk = remaining < sizeof buffer ? remaining : sizeof buffer;
    const ssize_t got = ReadOnce(package.Get(), buffer, chunk);
    if (got <= 0) {
      errorMessage = "Error reading internal file to extract";
      return false;
    }
    if (!WriteAll(destination.fd.Get(), buffer, static_cast<std::size_t>(got))) {
      // Half a file is of no use, and it holds space "/" may be short of.
      errorMessage = ErrnoText("Couldn't write extraction file ", destinationPath);
      RemovePartialExtraction(destination, destinationPath);
      return false;
    }
    remaining -= static_cast<uint32_t>(got);
  }

  // A failing close can be the first report of a write that did not reach
  // the file system.
  if (!destination.fd.Close()) {
    errorMessage = ErrnoText("Couldn't write extraction file ", destinationPath);
    RemovePartialExtraction(destination, destinationPath);
    return false;
  }
  return true;
}

}  // namespace qv::upgradeFile
