// A temporary directory for one test, removed with everything in it when the
// object goes out of scope.
#pragma once

#include <string>

namespace qv::testsupport {

class ScopedTempDir {
 public:
  // Creates a fresh directory under $TMPDIR (or /tmp). Path() is empty when
  // that failed; tests should ASSERT on it.
  ScopedTempDir();
  ~ScopedTempDir();

  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& Path() const { return path; }
  // Path() + "/" + name.
  std::string File(const std::string& name) const;

 private:
  std::string path;
};

}  // namespace qv::testsupport
