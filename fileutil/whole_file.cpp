/*
 * Replaces a small file by filling "<path>.new" beside it and renaming that over the path, so a
 * reader finds the old bytes or the new, never a part. The constructor derives the names that the
 * other methods share. Write does not call DirectoryIsOwn, so a caller that depends on the
 * directory's ownership checks it first.
 */
#include "fileutil/whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fileutil/descriptor_io.h"
#include "fileutil/unique_fd.h"

namespace qv::upgrader::utils {

WholeFile::WholeFile(const std::string& filePath) : path(filePath), newPath(filePath + ".new") {
  // "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
  const std::size_t slash = path.rfind('/');
  directory = slash == 0 ? std::string("/")
                         : (slash == std::string::npos ? std::string(".") : path.substr(0, slash));
}

bool WholeFile::DirectoryIsOwn(char* wrong, std::size_t size) const {
  struct stat status;
  const char* what = nullptr;
  // Used only while `what` stays null, which selects the uid message below.
  unsigned owner = 0;
  if (::lstat(directory.c_str(), &status) != 0) {
    what = errno == ENOENT ? "missing" : std::strerror(errno);
  } else if (S_ISLNK(status.st_mode)) {
    what = "a symbolic link";
  } else if (!S_ISDIR(status.st_mode)) {
    what = "not a directory";
  } else if (status.st_uid != ::geteuid()) {
    owner = static_cast<unsigned>(status.st_uid);
  } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    what = "writable by group or others";
  } else {
    return true;
  }
  if (what != nullptr) {
    std::snprintf(wrong, size, "%s is %s", directory.c_str(), what);
  } else {
    std::snprintf(wrong, size, "%s is owned by uid %u", directory.c_str(), owner);
  }
  return false;
}

void WholeFile::RemoveLeftover() const { ::unlink(newPath.c_str()); }

bool WholeFile::Write(const char* bytes, std::size_t size, unsigned mode) const {
  // O_EXCL refuses a name that exists, even a dangling link, so the leftover goes first.
  RemoveLeftover();
  int error = 0;
  {
    UniqueFd fd(::open(newPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode)));
    // fchmod: the mode is the file's whatever the creation mask.
    if (!fd.Valid() || ::fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0 ||
        !WriteAll(fd.Get(), bytes, size) || ::fsync(fd.Get()) != 0 || !fd.Close() ||
        ::rename(newPath.c_str(), path.c_str()) != 0) {
      // Saved here because the descriptor's destructor may close and change errno.
      error = errno;
    }
  }
  if (error != 0) {
    RemoveLeftover();
    errno = error;
    return false;
  }
  // The rename itself survives a power cut only once the directory is synced.
  UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directoryFd.Valid() || ::fsync(directoryFd.Get()) != 0) {
    error = errno;
    // Closed before errno is restored, as close may overwrite it.
    directoryFd.Close();
    errno = error;
    return false;
  }
  return true;
}

}  // namespace qv::upgrader::utils
