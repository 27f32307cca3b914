/*
 * Makes a uniquely named directory under build/rehearsals and hands out file paths in it; the
 * destructor unlinks those paths, then removes the directory. Create must succeed before File is
 * used.
 */
#include "tools/rehearse/scratch_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fileutil/system_error.h"

#ifndef QV_SOURCE_DIR
#define QV_SOURCE_DIR "."
#endif

namespace qv::tools::rehearse {

ScratchDirectory::~ScratchDirectory() {
  // rmdir removes only empty directories, so the files go first.
  for (const std::string& file : files_) ::unlink(file.c_str());
  if (!path_.empty()) ::rmdir(path_.c_str());
}

bool ScratchDirectory::Create(std::string& error) {
  const std::string parent = std::string(QV_SOURCE_DIR) + "/build/rehearsals";
  // A parent left by an earlier run is fine.
  if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
    error = upgrader::utils::SystemErrorText("Couldn't create directory ", parent, errno);
    return false;
  }
  std::string pattern = parent + "/XXXXXX";
  // mkdtemp replaces the X's in pattern itself.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = upgrader::utils::SystemErrorText("Couldn't create directory ", pattern, errno);
    return false;
  }
  path_ = pattern;
  return true;
}

std::string ScratchDirectory::File(const std::string& name) {
  files_.push_back(path_ + "/" + name);
  return files_.back();
}

}  // namespace qv::tools::rehearse
