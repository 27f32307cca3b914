#include "package/extraction_destination.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil/path_removal.h"

namespace qv::upgradeFile {

bool CreateExtractionFile(const std::string& path, ExtractionFile& file, Failure& failure) {
  int removalError = 0;
  if (!upgrader::utils::RemovePath(path, removalError)) {
    return Failed(FailureKind::kDestinationRemove, path, removalError, failure);
  }
  // O_EXCL never opens an entry made again since the removal, whatever it
  // is; O_NOFOLLOW and O_NONBLOCK only shape the error for a link or a FIFO.
  upgrader::utils::UniqueFd created(::open(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0755));
  if (!created.Valid()) return Failed(FailureKind::kDestinationOpen, path, errno, failure);
  struct stat status;
  if (::fstat(created.Get(), &status) != 0) {
    return Failed(FailureKind::kDestinationOpen, path, errno, failure);
  }
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_uid != ::geteuid()) {
    failure.reason = "not a new file of its own";
    return Failed(FailureKind::kDestinationOpen, path, 0, failure);
  }
  file.fd = std::move(created);
  file.device = status.st_dev;
  file.inode = status.st_ino;
  return true;
}

void RemovePartialExtraction(const ExtractionFile& file, const std::string& path) {
  struct stat named;
  if (::lstat(path.c_str(), &named) == 0 && named.st_dev == file.device &&
      named.st_ino == file.inode) {
    ::unlink(path.c_str());
  }
}

}  // namespace qv::upgradeFile
