// Where the package reader's progress lines go while upgrade-package uses it.
//
// The reader writes its progress ("Upgrade file size...", "Read ... bytes")
// to standard output, as the device logs it. The tool's own output is cleaner
// without it, and must stay parseable with --json, so while a
// ReaderOutputRedirect lives, standard output (the descriptor, so C and C++
// streams alike) is sent to /dev/null, or to standard error when the user
// asked to see the reader's lines.
#pragma once

#include "fileutil/unique_fd.h"

namespace qv::tools {

class ReaderOutputRedirect {
 public:
  // `toStandardError` false: discard the lines; true: show them on stderr.
  explicit ReaderOutputRedirect(bool toStandardError);
  ~ReaderOutputRedirect();

  ReaderOutputRedirect(const ReaderOutputRedirect&) = delete;
  ReaderOutputRedirect& operator=(const ReaderOutputRedirect&) = delete;

 private:
  qv::upgrader::utils::UniqueFd savedStandardOutput;
};

}  // namespace qv::tools
