#include "fileutil/file_checks.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <limits>
#include <vector>

namespace qv::upgrader::utils {
namespace {

constexpr unsigned int kPermissionBits = 0777;
constexpr uint64_t kLargestCount = std::numeric_limits<unsigned int>::max();

void PrintLine(const std::string& line) { std::cout << line << std::endl; }

// The whole target text of a symbolic link. The buffer starts at the size
// lstat reports and grows while readlink fills it, so a target that changes
// length between the two calls (or a file system reporting 0) is still read
// in full.
bool ReadLinkTarget(const std::string& link, std::string& target) {
  struct stat status {};
  size_t capacity = 64;
  if (::lstat(link.c_str(), &status) == 0 && status.st_size > 0) {
    capacity = static_cast<size_t>(status.st_size) + 1;
  }
  for (;;) {
    std::vector<char> buffer(capacity);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(length));
      return true;
    }
    capacity *= 2;
  }
}

}  // namespace

bool MountFreeSpace(std::string path, unsigned int& freeBytes) {
  ::sync();
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) return false;
  const uint64_t blocks = status.f_bavail;
  const uint64_t blockSize = status.f_bsize;
  // A 32-bit count cannot hold 4 GiB or more; report the largest count
  // rather than a wrapped, small one that would look like a full disk.
  // The test against a quotient also keeps the 64-bit product from wrapping.
  const bool tooLarge = blockSize != 0 && blocks > kLargestCount / blockSize;
  freeBytes = static_cast<unsigned int>(tooLarge ? kLargestCount : blocks * blockSize);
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
