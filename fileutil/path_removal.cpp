#include "fileutil/path_removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fileutil/unique_fd.h"

namespace qv::upgrader::utils {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Directory scans a single removal may take. Each scan empties one
// directory of its non-directories, so an honest tree needs about two per
// directory; a tree someone keeps growing is given up on, so that the run
// always goes on.
constexpr unsigned long kMaxScans = 1ul << 20;

// A directory on the walk's way down: which one it is, and its name in the
// directory above.
struct Level {
  dev_t device;
  ino_t inode;
  std::string name;
};

bool Fail(int error, int& errorNumber) {
  errorNumber = error;
  return false;
}

// Removes every entry but directories from the directory open at `fd`.
// Stops at the first directory found and names it in `subdirectory` (empty
// when there is none left). False with `errorNumber` set when an entry
// cannot be removed or is a mount point.
bool ScanDirectory(int fd, dev_t fileSystem, std::string& subdirectory, int& errorNumber) {
  subdirectory.clear();
  // readdir needs a descriptor of its own, which closedir closes.
  const int listingFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listingFd < 0) return Fail(errno, errorNumber);
  DIR* listing = ::fdopendir(listingFd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(listingFd);
    return Fail(error, errorNumber);
  }
  bool ok = true;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat status;
    if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      ok = Fail(errno, errorNumber);
      break;
    }
    if (S_ISDIR(status.st_mode)) {
      if (status.st_dev != fileSystem) {
        ok = Fail(EXDEV, errorNumber);
        break;
      }
      subdirectory = name;
      break;
    }
    if (::unlinkat(fd, name, 0) != 0) {
      // A directory in the entry's place by now: descend into it instead.
      if (errno == EISDIR) {
        subdirectory = name;
        break;
      }
      if (errno != ENOENT) {
        ok = Fail(errno, errorNumber);
        break;
      }
    }
    errno = 0;
  }
  if (ok && subdirectory.empty() && errno != 0) ok = Fail(errno, errorNumber);
  ::closedir(listing);
  return ok;
}

bool SameDirectory(int fd, const Level& level) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && status.st_dev == level.device && status.st_ino == level.inode;
}

// Removes the directory tree at `path`. Only the directory being emptied is
// held open; the way back up goes through "..", checked to be the directory
// that was left, so a directory moved elsewhere during the walk stops it
// rather than leading it out of the tree.
bool RemoveTree(const std::string& path, int& errorNumber) {
  UniqueFd current(::open(path.c_str(), kDirectoryFlags));
  if (!current.Valid()) return Fail(errno, errorNumber);
  struct stat status;
  if (::fstat(current.Get(), &status) != 0) return Fail(errno, errorNumber);
  const dev_t fileSystem = status.st_dev;
  std::vector<Level> levels{{status.st_dev, status.st_ino, path}};

  for (unsigned long scans = 0; scans < kMaxScans; ++scans) {
    std::string subdirectory;
    if (!ScanDirectory(current.Get(), fileSystem, subdirectory, errorNumber)) return false;
    if (!subdirectory.empty()) {
      UniqueFd child(::openat(current.Get(), subdirectory.c_str(), kDirectoryFlags));
      if (!child.Valid()) {
        // Replaced by something else since the scan: the next scan sees it.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
        return Fail(errno, errorNumber);
      }
      if (::fstat(child.Get(), &status) != 0) return Fail(errno, errorNumber);
      if (status.st_dev != fileSystem) return Fail(EXDEV, errorNumber);
      levels.push_back({status.st_dev, status.st_ino, subdirectory});
      current = std::move(child);
      continue;
    }
    if (levels.size() == 1) {
      current.Close();
      if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(errno, errorNumber);
      return true;
    }
    UniqueFd parent(::openat(current.Get(), "..", kDirectoryFlags));
    if (!parent.Valid()) return Fail(errno, errorNumber);
    if (!SameDirectory(parent.Get(), levels[levels.size() - 2])) return Fail(EXDEV, errorNumber);
    const std::string name = levels.back().name;
    levels.pop_back();
    current = std::move(parent);
    // Something added to it meanwhile is found by the next scan.
    if (::unlinkat(current.Get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY && errno != EEXIST) {
      return Fail(errno, errorNumber);
    }
  }
  return Fail(EAGAIN, errorNumber);
}

}  // namespace

bool RemovePath(const std::string& path, int& errorNumber) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return true;
    return Fail(errno, errorNumber);
  }
  if (!S_ISDIR(status.st_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR) return Fail(errno, errorNumber);
  }
  return RemoveTree(path, errorNumber);
}

}  // namespace qv::upgrader::utils
