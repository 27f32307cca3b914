// The check of what the validator is about to run on. Between the fresh
// RAM disk's mount and the validator's run, the three files were moved by
// outside commands that may have failed, and anyone who could write the
// RAM disk could have put something else in their place; the validator is
// run only on files that are still root's own, as extracted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::upgrader {

struct InstalledFile {
  std::string path;  // in the RAM disk
  uint64_t size;     // its payload's bytes
};

// True when `directory` (lstat) is a directory of the effective user that
// neither group nor others may write, and each of `files` (lstat) is a
// regular file of the effective user with one link, not writable by group
// or others, of exactly its payload's size. Checks in that order and stops
// at the first failure, with `failure` set to "<path>: <what is wrong>",
// <what is wrong> being one of "missing", "a symbolic link", "not a
// regular file", "not a directory", "owned by uid N", "writable by group
// or others", "N links", "N bytes, expected M" (or the system's text when
// lstat fails otherwise).
bool CheckInstalledFiles(const std::string& directory, const std::vector<InstalledFile>& files,
                         std::string& failure);

}  // namespace qv::upgrader
