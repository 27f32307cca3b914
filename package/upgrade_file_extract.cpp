#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include "fileutil/descriptor_io.h"
#include "fileutil/unique_fd.h"
#include "package/extraction_destination.h"
#include "package/package_format.h"
#include "package/upgrade_file.h"

namespace qv::upgradeFile {

using upgrader::utils::ReadOnce;
using upgrader::utils::WriteAll;

bool UpgradeFile::ExtractFile(unsigned index, const std::string& destinationPath) {
  if (index >= payloadOffsets.size()) return Fail(FailureKind::kInvalidOffset);

  Failure failure;
  upgrader::utils::UniqueFd package(
      guard != nullptr ? guard->OpenPackage(path, PackageUse::kExtraction, failure)
                       : ReaderGuard::OpenPlainly(path, PackageUse::kExtraction, failure));
  if (!package.Valid() ||
      (guard != nullptr &&
       !guard->PackageOpened(package.Get(), path, PackageUse::kExtraction, failure))) {
    return Fail(failure);
  }
  if (::lseek(package.Get(), static_cast<off_t>(payloadOffsets[index]), SEEK_SET) < 0) {
    return Fail(FailureKind::kSeek, &path);
  }

  // Whatever another user left at the destination is removed, never written
  // through (package/extraction_destination.h).
  ExtractionFile destination;
  if (!CreateExtractionFile(destinationPath, destination, failure)) return Fail(failure);

  const uint32_t payloadSize = innerFiles[index]->FileSize();
  char line[32];
  std::snprintf(line, sizeof line, "Bytes to extract %u", payloadSize);
  TellLine(events, line);

  unsigned char deviceBuffer[format::kWorkBufferSize];
  unsigned char* const buffer = PieceBuffer(deviceBuffer);
  uint32_t remaining = payloadSize;
  while (remaining != 0) {
    const std::size_t chunk = remaining < pieceSize ? remaining : pieceSize;
    const ssize_t got = ReadOnce(package.Get(), buffer, chunk);
    // Half a file is of no use, and it holds space "/" may be short of.
    if (got <= 0) {
      Fail(FailureKind::kExtractRead);
      RemovePartialExtraction(destination, destinationPath);
      return false;
    }
    if (!WriteAll(destination.fd.Get(), buffer, static_cast<std::size_t>(got))) {
      Fail(FailureKind::kDestinationWrite, &destinationPath);
      RemovePartialExtraction(destination, destinationPath);
      return false;
    }
    remaining -= static_cast<uint32_t>(got);
    TellConsumed(events, payloadSize - remaining);
  }

  // A failing close can be the first report of a write that did not reach
  // the file system.
  if (!destination.fd.Close()) {
    Fail(FailureKind::kDestinationWrite, &destinationPath);
    RemovePartialExtraction(destination, destinationPath);
    return false;
  }
  return true;
}

}  // namespace qv::upgradeFile
