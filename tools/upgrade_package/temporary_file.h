// A temporary file beside a destination, renamed into place when complete.
//
// upgrade-package never leaves a partly written file under the name the user
// gave: output goes to a hidden temporary file in the destination's directory
// (".<name>.XXXXXX", so the final rename stays within one file system), which
// is renamed over the destination only once complete. The temporary file is
// removed when the object dies without Commit, and also when the tool is
// stopped by SIGINT, SIGTERM or SIGHUP while it exists.
#pragma once

#include <string>

namespace qv::tools {

class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile();

  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates an empty temporary file beside `destination`, with permission
  // bits `mode` less the creation mask. True on success; false with `error`
  // set. Only one TemporaryFile may exist at a time.
  bool Create(const std::string& destination, unsigned mode, std::string& error);

  const std::string& Path() const { return path; }

  // Flushes the file to storage and renames it to the destination given to
  // Create. True on success; false with `error` set, and the temporary file
  // removed.
  bool Commit(std::string& error);

 private:
  void Remove();

  std::string path;
  std::string destination;
};

}  // namespace qv::tools
