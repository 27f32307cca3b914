/*
 * Decides from file status alone whether a path may be written, and creates nothing. A missing
 * entry leads to a check of its directory; an existing one must pass the type, input and force
 * tests in that order.
 */
#include "tools/upgrade_package/output_path.h"

#include <sys/stat.h>

#include <cerrno>

#include "fileutil/system_error.h"

namespace qv::tools {

namespace {

using qv::upgrader::utils::SystemErrorText;

// "out.bin" gives ".", "/out.bin" gives "/" and "a/b/out.bin" gives "a/b".
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool CheckDirectory(const std::string& output, std::string& error) {
  const std::string directory = DirectoryOf(output);
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      error = "cannot create " + output + ": directory " + directory + " does not exist";
    } else {
      error = SystemErrorText("Couldn't examine ", directory, errno);
    }
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    error = "cannot create " + output + ": " + directory + " is not a directory";
    return false;
  }
  return true;
}

}  // namespace

bool CheckOutputPath(const std::string& output, bool force, const std::vector<std::string>& inputs,
                     std::string& error) {
  struct stat status {};
  if (::lstat(output.c_str(), &status) != 0) {
    // Either error can come from a parent as well as from the last component, so CheckDirectory
    // finds out which it is.
    if (errno == ENOENT || errno == ENOTDIR) return CheckDirectory(output, error);
    error = SystemErrorText("Couldn't examine ", output, errno);
    return false;
  }
  if (S_ISLNK(status.st_mode)) {
    error = output + " is a symbolic link; refusing to replace it";
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    error = output + " is a directory";
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = output + " is not a regular file; refusing to replace it";
    return false;
  }
  for (const std::string& input : inputs) {
    struct stat inputStatus {};
    // stat follows links, so an input that is a symbolic link to the output matches by device and
    // inode. This runs before the force test, so --force cannot override it. An input that cannot
    // be examined is passed over.
    if (::stat(input.c_str(), &inputStatus) == 0 && inputStatus.st_dev == status.st_dev &&
        inputStatus.st_ino == status.st_ino) {
      error = output + " is also an input (" + input + "); refusing to write onto it";
      return false;
    }
  }
  if (!force) {
    error = output + " already exists (--force replaces it)";
    return false;
  }
  return true;
}

}  // namespace qv::tools
