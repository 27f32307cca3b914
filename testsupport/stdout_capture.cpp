/*
 * Swaps descriptor 1 for an unlinked temporary file while a callback runs, then restores it and
 * returns the file's bytes.
 */
#include "testsupport/stdout_capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include "fileutil/descriptor_io.h"

namespace qv::testsupport {

std::string CaptureStdout(const std::function<void()>& action) {
  std::cout.flush();
  std::fflush(stdout);
  const char* base = ::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qv-stdout-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  const int captureFd = ::mkstemp(name.data());
  if (captureFd < 0) {
    action();
    return "<stdout capture failed>";
  }
  ::unlink(name.data());
  const int savedFd = ::dup(1);
  ::dup2(captureFd, 1);

  action();

  // Text still buffered must reach the file before descriptor 1 is restored, or it would go to the
  // real output.
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(savedFd, 1);
  ::close(savedFd);

  // Descriptor 1 shared this file offset, so it must be rewound before reading.
  std::string captured;
  ::lseek(captureFd, 0, SEEK_SET);
  upgrader::utils::ReadAll(captureFd, captured);
  ::close(captureFd);
  return captured;
}

}  // namespace qv::testsupport
