#include "tools/common/package_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "fileutil/system_error.h"

namespace qv::tools {

bool CheckPackageFile(const std::string& path, std::string& error) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    error = qv::upgrader::utils::SystemErrorText("Couldn't open file ", path, errno);
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    error = path + " is a directory, not a package";
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  return true;
}

}  // namespace qv::tools
