// The rehearsal's scratch space on the build machine: one new directory
// (mkdtemp, mode 0700) under the build tree's build/rehearsals, removed with
// the files made in it when the rehearsal ends. A rehearsal writes nothing
// else on the build machine.
#pragma once

#include <string>
#include <vector>

namespace qv::tools::rehearse {

class ScratchDirectory {
 public:
  ScratchDirectory() = default;
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();

  // Makes the directory. False with `error` set when it cannot be made.
  bool Create(std::string& error);
  // The path of a file named `name` in it, removed with it (the caller
  // creates the file).
  std::string File(const std::string& name);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

}  // namespace qv::tools::rehearse
