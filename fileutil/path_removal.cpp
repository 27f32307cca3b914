#include "fileutil/path_removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fileutil/unique_fd.h"

namespace qv::upgrader::utils {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Work a single removal may do: entries read, directories opened and
// subdirectories moved. An honest tree needs about one unit per entry and
// two per directory; a tree someone keeps growing is given up on, so that
// the run always goes on. What was removed stays removed, so the next
// attempt goes on from there.
constexpr unsigned long kMaxWork = 1ul << 23;

// Directories held on the way down. A subdirectory below the deepest is
// moved up into the tree's top directory instead of entered (to be visited
// from there), so the walk's state stays this size whatever the depth.
constexpr std::size_t kMaxDepth = 64;

// Names of the subdirectories a scan found not empty, to be visited in turn:
// each level's batch lies on top of its parent's. A scan that finds more than
// there is room for visits those it noted and then scans again. Each level
// leaves room for one name of every level that may come below it, so that
// every scan can note at least one.
constexpr std::size_t kNoteBytes = 64 * 1024;
constexpr std::size_t kNameRoom = NAME_MAX + 1;
static_assert(kNoteBytes > kMaxDepth * kNameRoom, "every level has room for a name");

bool Fail(int error, int& errorNumber) {
  errorNumber = error;
  return false;
}

// A directory on the walk's way down: which one it is, and its batch of
// notes, [begin, end) of the notes, `next` the one to visit next.
struct Level {
  dev_t device;
  ino_t inode;
  std::size_t begin;
  std::size_t end;
  std::size_t next;
  bool scanAgain;  // entries left unnoted, or replaced since the scan
};

// The removal of one directory tree, in memory of a fixed size (no heap:
// the program's memory reserve stays whole). Only the directory being
// emptied is held open, and the tree's top for the moves; the way back up
// goes through "..", checked to be the directory that was left, so a
// directory moved elsewhere during the walk stops it rather than leading it
// out of the tree.
class TreeRemoval {
 public:
  explicit TreeRemoval(unsigned long workLimit) : limit_(workLimit) {
    ::clock_gettime(CLOCK_REALTIME, &started_);
  }

  bool Remove(const std::string& path, int& errorNumber);

 private:
  bool Work(int& errorNumber) {
    if (++work_ <= limit_) return true;
    return Fail(EAGAIN, errorNumber);
  }
  // Scans the current directory once: removes every entry but directories
  // that are not empty, and notes those (or moves them to the top, below
  // the deepest level).
  bool Scan(int& errorNumber);
  bool NoteOrMove(const char* name, Level& level, int& errorNumber);
  bool MoveToTop(const char* name, int& errorNumber);
  bool Descend(Level& level, int& errorNumber);
  bool Ascend(int& errorNumber);

  Level levels_[kMaxDepth];
  std::size_t depth_ = 0;  // levels_[depth_ - 1] is the current directory's
  char notes_[kNoteBytes];
  std::size_t notesUsed_ = 0;
  UniqueFd top_;
  UniqueFd current_;
  dev_t fileSystem_ = 0;
  unsigned long work_ = 0;
  unsigned long limit_;
  unsigned long moves_ = 0;
  struct timespec started_ {};
};

bool TreeRemoval::MoveToTop(const char* name, int& errorNumber) {
  // Whatever is at a chosen name in the top is part of the tree as well; a
  // name taken by a file or a full directory is passed over. The walk's
  // start time in the name keeps a name from being planted beforehand, so
  // that such names cannot stop every attempt.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (!Work(errorNumber)) return false;
    char moved[80];
    std::snprintf(moved, sizeof moved, ".qv-removal-%lx-%lx-%lu",
                  static_cast<unsigned long>(started_.tv_sec),
                  static_cast<unsigned long>(started_.tv_nsec), moves_++);
    if (::renameat(current_.Get(), name, top_.Get(), moved) == 0 || errno == ENOENT) {
      levels_[0].scanAgain = true;
      return true;
    }
    if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != EISDIR) {
      return Fail(errno, errorNumber);
    }
  }
  return Fail(EEXIST, errorNumber);
}

bool TreeRemoval::NoteOrMove(const char* name, Level& level, int& errorNumber) {
  if (depth_ == kMaxDepth) return MoveToTop(name, errorNumber);
  const std::size_t length = std::strlen(name) + 1;
  const std::size_t room = kNoteBytes - (kMaxDepth - depth_) * kNameRoom - notesUsed_;
  if (length > room) {
    level.scanAgain = true;
    return true;
  }
  std::memcpy(notes_ + notesUsed_, name, length);
  notesUsed_ += length;
  level.end = notesUsed_;
  return true;
}

bool TreeRemoval::Scan(int& errorNumber) {
  Level& level = levels_[depth_ - 1];
  notesUsed_ = level.begin;
  level.end = level.next = level.begin;
  level.scanAgain = false;
  // readdir needs a descriptor of its own, which closedir closes.
  const int listingFd = ::fcntl(current_.Get(), F_DUPFD_CLOEXEC, 0);
  if (listingFd < 0) return Fail(errno, errorNumber);
  DIR* listing = ::fdopendir(listingFd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(listingFd);
    return Fail(error, errorNumber);
  }
  const int fd = current_.Get();
  bool ok = true;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!(ok = Work(errorNumber))) break;
    struct stat status;
    if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        ok = Fail(errno, errorNumber);
        break;
      }
    } else if (S_ISDIR(status.st_mode)) {
      if (status.st_dev != fileSystem_) {
        ok = Fail(EXDEV, errorNumber);
        break;
      }
      // An empty one goes at once; only the others are visited.
      if (::unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        if (errno != ENOTEMPTY && errno != EEXIST) {
          ok = Fail(errno, errorNumber);
          break;
        }
        if (!(ok = NoteOrMove(name, level, errorNumber))) break;
      }
    } else if (::unlinkat(fd, name, 0) != 0 && errno != ENOENT) {
      // A directory in the entry's place by now: the next scan sees it.
      if (errno != EISDIR) {
        ok = Fail(errno, errorNumber);
        break;
      }
      level.scanAgain = true;
    }
    errno = 0;
  }
  if (ok && errno != 0) ok = Fail(errno, errorNumber);
  ::closedir(listing);
  return ok;
}

bool TreeRemoval::Descend(Level& level, int& errorNumber) {
  const char* name = notes_ + level.next;
  if (!Work(errorNumber)) return false;
  UniqueFd child(::openat(current_.Get(), name, kDirectoryFlags));
  if (!child.Valid()) {
    // Replaced by something else since the scan: the next scan sees it.
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) return Fail(errno, errorNumber);
    level.next += std::strlen(name) + 1;
    level.scanAgain = true;
    return true;
  }
  struct stat status;
  if (::fstat(child.Get(), &status) != 0) return Fail(errno, errorNumber);
  if (status.st_dev != fileSystem_) return Fail(EXDEV, errorNumber);
  levels_[depth_++] =
      Level{status.st_dev, status.st_ino, notesUsed_, notesUsed_, notesUsed_, false};
  current_ = std::move(child);
  return Scan(errorNumber);
}

bool TreeRemoval::Ascend(int& errorNumber) {
  if (!Work(errorNumber)) return false;
  UniqueFd parent(::openat(current_.Get(), "..", kDirectoryFlags));
  if (!parent.Valid()) return Fail(errno, errorNumber);
  const Level& above = levels_[depth_ - 2];
  struct stat status;
  if (::fstat(parent.Get(), &status) != 0) return Fail(errno, errorNumber);
  if (status.st_dev != above.device || status.st_ino != above.inode) {
    return Fail(EXDEV, errorNumber);
  }
  --depth_;
  current_ = std::move(parent);
  Level& level = levels_[depth_ - 1];
  notesUsed_ = level.end;
  const char* name = notes_ + level.next;
  level.next += std::strlen(name) + 1;
  // Something added to it meanwhile is found by the next scan.
  if (::unlinkat(current_.Get(), name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    if (errno != ENOTEMPTY && errno != EEXIST) return Fail(errno, errorNumber);
    level.scanAgain = true;
  }
  return true;
}

bool TreeRemoval::Remove(const std::string& path, int& errorNumber) {
  top_ = UniqueFd(::open(path.c_str(), kDirectoryFlags));
  if (!top_.Valid()) return Fail(errno, errorNumber);
  struct stat status;
  if (::fstat(top_.Get(), &status) != 0) return Fail(errno, errorNumber);
  fileSystem_ = status.st_dev;
  current_ = UniqueFd(::fcntl(top_.Get(), F_DUPFD_CLOEXEC, 0));
  if (!current_.Valid()) return Fail(errno, errorNumber);
  levels_[0] = Level{status.st_dev, status.st_ino, 0, 0, 0, false};
  depth_ = 1;
  if (!Scan(errorNumber)) return false;
  while (true) {
    Level& level = levels_[depth_ - 1];
    if (level.next < level.end) {
      if (!Descend(level, errorNumber)) return false;
    } else if (level.scanAgain) {
      if (!Work(errorNumber) || !Scan(errorNumber)) return false;
    } else if (depth_ > 1) {
      if (!Ascend(errorNumber)) return false;
    } else {
      if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
      if (errno != ENOTEMPTY && errno != EEXIST) return Fail(errno, errorNumber);
      // Added to meanwhile.
      level.scanAgain = true;
    }
  }
}

bool Remove(const std::string& path, unsigned long workLimit, int& errorNumber) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return true;
    return Fail(errno, errorNumber);
  }
  if (!S_ISDIR(status.st_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR) return Fail(errno, errorNumber);
  }
  TreeRemoval removal(workLimit);
  return removal.Remove(path, errorNumber);
}

}  // namespace

bool RemovePath(const std::string& path, int& errorNumber) {
  return Remove(path, kMaxWork, errorNumber);
}

bool RemovePathWithin(const std::string& path, unsigned long workLimit, int& errorNumber) {
  return Remove(path, workLimit, errorNumber);
}

}  // namespace qv::upgrader::utils
