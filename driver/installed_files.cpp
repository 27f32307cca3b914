/*
 * Checks a directory and then each listed file by its lstat result, stopping at the first thing
 * out of order. CheckEntry judges presence, type and owner for both kinds, and CheckInstalledFiles
 * goes on to mode, link count and size using the status that CheckEntry filled in. Refusals go
 * through Fail, so `failure` keeps its old text when the check passes.
 */
#include "driver/installed_files.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace qv::upgrader {

namespace {

bool Fail(const std::string& path, const std::string& wrong, std::string& failure) {
  failure = path + ": " + wrong;
  return false;
}

// The checks shared by the directory and the files; `directory` chooses
// which type is expected.
bool CheckEntry(const std::string& path, bool directory, struct stat& status,
                std::string& failure) {
  if (::lstat(path.c_str(), &status) != 0) {
    // Copied at once, because building the strings below may change errno.
    const int error = errno;
    return Fail(path, error == ENOENT ? "missing" : std::strerror(error), failure);
  }
  // Tested before the type: lstat describes the link itself, so it would otherwise be reported as
  // "not a directory" or "not a regular file".
  if (S_ISLNK(status.st_mode)) return Fail(path, "a symbolic link", failure);
  if (directory && !S_ISDIR(status.st_mode)) return Fail(path, "not a directory", failure);
  if (!directory && !S_ISREG(status.st_mode)) return Fail(path, "not a regular file", failure);
  if (status.st_uid != ::geteuid()) {
    return Fail(path, "owned by uid " + std::to_string(status.st_uid), failure);
  }
  return true;
}

}  // namespace

bool CheckInstalledFiles(const std::string& directory, const std::vector<InstalledFile>& files,
                         std::string& failure) {
  struct stat status;
  if (!CheckEntry(directory, true, status, failure)) return false;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(directory, "writable by group or others", failure);
  }
  for (const InstalledFile& file : files) {
    if (!CheckEntry(file.path, false, status, failure)) return false;
    if (status.st_nlink != 1) {
      return Fail(file.path, std::to_string(status.st_nlink) + " links", failure);
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Fail(file.path, "writable by group or others", failure);
    }
    // Reached only for a regular file, where st_size is the content's length and not negative.
    if (static_cast<uint64_t>(status.st_size) != file.size) {
      return Fail(file.path,
                  std::to_string(status.st_size) + " bytes, expected " + std::to_string(file.size),
                  failure);
    }
  }
  return true;
}

}  // namespace qv::upgrader
