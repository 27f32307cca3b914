// A small file the device keeps (the stored security floor, the outcome
// record), written whole or not at all, and the check of the directory that
// holds it. The paths are made once, when the object is made, so that a
// write allocates nothing: the outcome record is written also after memory
// has run out.
#pragma once

#include <cstddef>
#include <string>

namespace qv::upgrader::utils {

class WholeFile {
 public:
  // `path` is absolute; its directory is everything before the last '/'.
  explicit WholeFile(const std::string& path);
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  const std::string& Path() const { return path; }
  const std::string& NewPath() const { return newPath; }  // "<path>.new"
  const std::string& Directory() const { return directory; }

  // True when the directory (lstat) is a directory of the effective user
  // that neither group nor others may write. Otherwise false with `wrong`
  // set to "<directory> is <what is wrong>", one of "missing", "a symbolic
  // link", "not a directory", "owned by uid N", "writable by group or
  // others" or the system's text; cut to fit `size`, never allocated.
  bool DirectoryIsOwn(char* wrong, std::size_t size) const;

  // Removes a leftover "<path>.new" (unlink: a link goes, not its target).
  void RemoveLeftover() const;

  // Replaces the file with `size` bytes: removes a leftover "<path>.new",
  // creates it with O_CREAT | O_EXCL | O_NOFOLLOW and exactly `mode`,
  // writes, fsyncs and closes it, renames it over the path and fsyncs the
  // directory. False with errno set when a step fails; "<path>.new" is then
  // removed, and the file is as it was unless only the directory's fsync
  // failed. Allocates nothing.
  bool Write(const char* bytes, std::size_t size, unsigned mode) const;

 private:
  std::string path;
  std::string newPath;
  std::string directory;
};

}  // namespace qv::upgrader::utils
