/*
 * Makes a directory with mkdtemp and deletes it again with an nftw walk; the stored path stays
 * empty when creation failed, and the destructor then removes nothing.
 */
#include "testsupport/scoped_temp_dir.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

namespace qv::testsupport {

namespace {

// The walk is depth first, so a directory is empty by the time remove() gets it, and links are
// removed without being followed.
int RemoveEntry(const char* entryPath, const struct stat*, int, struct FTW*) {
  ::remove(entryPath);
  // Zero keeps nftw going, so one entry that cannot be removed does not spare the rest.
  return 0;
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  const char* base = ::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qv-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) != nullptr) path = buffer.data();
}

ScopedTempDir::~ScopedTempDir() {
  if (path.empty()) return;
  ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ScopedTempDir::File(const std::string& name) const { return path + "/" + name; }

}  // namespace qv::testsupport
