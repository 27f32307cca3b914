/*
 * Opens the package read-only and close-on-exec, so programs started by exec do not inherit the
 * descriptor; a failure keeps a pointer to the caller's path.
 */
#include "package/reader_guard.h"

#include <errno.h>
#include <fcntl.h>

namespace qv::upgradeFile {

int ReaderGuard::OpenPlainly(const std::string& path, PackageUse use, Failure& failure) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    failure.errorNumber = errno;  // before anything else can change it
    failure.kind = use == PackageUse::kWalk ? FailureKind::kOpen : FailureKind::kOpenForExtraction;
    failure.subject = &path;
  }
  return fd;
}

}  // namespace qv::upgradeFile
