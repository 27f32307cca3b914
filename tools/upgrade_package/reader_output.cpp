/*
 * Points descriptor 1 elsewhere for the object's lifetime and puts it back from a saved duplicate,
 * flushing the C++ and C buffers before each switch so that buffered text goes to the target in
 * force when it was written.
 */
#include "tools/upgrade_package/reader_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace qv::tools {

namespace {

void FlushStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

ReaderOutputRedirect::ReaderOutputRedirect(bool toStandardError) {
  FlushStandardOutput();
  // Numbered 3 or above, clear of the standard descriptors.
  savedStandardOutput = qv::upgrader::utils::UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!savedStandardOutput.Valid()) return;  // no redirect: the lines stay on stdout
  if (toStandardError) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return;
  }
  const qv::upgrader::utils::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devNull.Valid()) ::dup2(devNull.Get(), STDOUT_FILENO);
}

ReaderOutputRedirect::~ReaderOutputRedirect() {
  FlushStandardOutput();
  if (savedStandardOutput.Valid()) ::dup2(savedStandardOutput.Get(), STDOUT_FILENO);
}

}  // namespace qv::tools
