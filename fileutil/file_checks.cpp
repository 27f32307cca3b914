#include "fileutil/file_checks.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iostream>
#include <limits>
#include <vector>

namespace qv::upgrader::utils {
namespace {

constexpr unsigned int kPermissionBits = 0777;
constexpr uint64_t kLargestCount = std::numeric_limits<unsigned int>::max();

void PrintLine(const std::string& line) { std::cout << line << std::endl; }

// The longest link target read: no path the system takes is longer.
constexpr size_t kLongestLinkTarget = PATH_MAX;

// The whole target text of the symbolic link `link`; false for anything
// else. The buffer starts at the size lstat reports for the link, bounded,
// and grows while readlink fills it, so a target that changes length
// between the two calls (or a file system reporting 0) is still read in
// full. The size is taken only from a link: a regular file's would be its
// length in bytes, however large.
bool ReadLinkTarget(const std::string& link, std::string& target) {
  struct stat status {};
  if (::lstat(link.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return false;
  size_t capacity = 64;
  if (status.st_size > 0) {
    capacity = std::min(static_cast<size_t>(status.st_size), kLongestLinkTarget) + 1;
  }
  for (;;) {
    std::vector<char> buffer(capacity);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(length));
      return true;
    }
    if (capacity > kLongestLinkTarget) return false;
    capacity = std::min(capacity * 2, kLongestLinkTarget + 1);
  }
}

}  // namespace

unsigned int AvailableBytes(uint64_t blocksAvailable, uint64_t fragmentSize, uint64_t blockSize) {
  // POSIX counts f_bavail in fragments; a file system that leaves the
  // fragment size 0 means its blocks.
  const uint64_t unit = fragmentSize != 0 ? fragmentSize : blockSize;
  // A 32-bit count cannot hold 4 GiB or more; report the largest count
  // rather than a wrapped, small one that would look like a full disk.
  // The test against a quotient also keeps the 64-bit product from wrapping.
  const bool tooLarge = unit != 0 && blocksAvailable > kLargestCount / unit;
  return static_cast<unsigned int>(tooLarge ? kLargestCount : blocksAvailable * unit);
}

bool MountFreeSpace(std::string path, unsigned int& freeBytes) {
  ::sync();
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) return false;
  freeBytes = AvailableBytes(status.f_bavail, status.f_frsize, status.f_bsize);
  return true;
}

bool SetPermissions(const std::string& path, unsigned int mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

long FileModificationTime(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return static_cast<long>(status.st_mtime);
}

bool FileSize(const std::string& path, unsigned int& size) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // A size that does not fit the 32-bit count is refused, not cut short.
  if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > kLargestCount) return false;
  size = static_cast<unsigned int>(status.st_size);
  return true;
}

bool FileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool LinkExists(const std::string& path, bool verbose) {
  struct stat status {};
  if (verbose) {
    if (::lstat(path.c_str(), &status) != 0) {
      PrintLine("Unable to lstat " + path);
    } else if (!S_ISLNK(status.st_mode)) {
      PrintLine("Link " + path + " has mode " + std::to_string(status.st_mode));
    }
  }
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool VerifyPermissions(const std::string& path, unsigned int mode, bool verbose) {
  struct stat status {};
  if (verbose) {
    if (::stat(path.c_str(), &status) != 0) {
      PrintLine("Unable to stat " + path);
    } else if ((status.st_mode & kPermissionBits) != mode) {
      PrintLine("Expected permissions " + std::to_string(mode));
      PrintLine("Actual permissions " + std::to_string(status.st_mode & kPermissionBits));
    }
  }
  return ::stat(path.c_str(), &status) == 0 && (status.st_mode & kPermissionBits) == mode;
}

bool VerifyLink(const std::string& link, const std::string& expectedTarget, bool verbose) {
  std::string target;
  if (!ReadLinkTarget(link, target) || target.empty()) {
    if (verbose) PrintLine("Unable to read link from " + link);
    return false;
  }
  if (target == expectedTarget) return true;
  if (verbose) {
    PrintLine("Current Target is " + target);
    PrintLine("Expected Target is " + expectedTarget);
  }
  return false;
}

}  // namespace qv::upgrader::utils
