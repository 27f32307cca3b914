#include "package/signing_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "package/signature_check.h"
#include "package/trusted_keys.h"

namespace qv::upgradeFile::signing {

namespace sf = signatureFormat;
using upgrader::utils::ReadOnce;

namespace {

bool SecureFailure(const std::string& path, const std::string& reason, std::string& error) {
  error = "Couldn't secure the package file " + path + ": error: " + reason;
  return false;
}

bool SecureFailure(const std::string& path, int errorNumber, std::string& error) {
  error = upgrader::utils::SystemErrorText("Couldn't secure the package file ", path, errorNumber);
  return false;
}

// O_NONBLOCK: a FIFO in the package's place must not block the open (and
// with it the whole run) until a writer comes; it reads as empty instead.
constexpr int kPackageOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int OpenFailure(const char* actionAndSpace, const std::string& path, std::string& error) {
  const int errorNumber = errno;  // before the text is built
  error = upgrader::utils::SystemErrorText(actionAndSpace, path, errorNumber);
  return -1;
}

}  // namespace

int OpenPackage(const std::string& path, std::string& error) {
  // The package's name: what follows the last slash (trailing slashes kept
  // with it, so that they mean what they mean to open).
  const std::size_t nameEnd = path.find_last_not_of('/');
  const std::size_t slash = nameEnd == std::string::npos ? nameEnd : path.rfind('/', nameEnd);
  const std::size_t firstDirectory =
      slash == std::string::npos ? slash : path.find_first_not_of('/');
  if (slash == std::string::npos || firstDirectory >= slash) {
    const int fd = ::open(path.c_str(), kPackageOpenFlags);
    return fd >= 0 ? fd : OpenFailure("Couldn't open file ", path, error);
  }

  // The top directory as named: the system's own ("/tmp"), where a link is
  // the system's choice.
  std::size_t end = path.find('/', firstDirectory);
  upgrader::utils::UniqueFd directory(::open(path.substr(0, end).c_str(), kDirectoryOpenFlags));
  if (!directory.Valid()) return OpenFailure("Couldn't secure the package file ", path, error);
  // No trailing slash on a name: with one, the kernel follows a final link
  // whatever the flags say.
  for (std::size_t start = path.find_first_not_of('/', end); start < slash;
       start = path.find_first_not_of('/', end)) {
    end = path.find('/', start);
    upgrader::utils::UniqueFd next(::openat(directory.Get(),
                                            path.substr(start, end - start).c_str(),
                                            kDirectoryOpenFlags | O_NOFOLLOW));
    if (!next.Valid()) return OpenFailure("Couldn't secure the package file ", path, error);
    directory = std::move(next);
  }
  const int fd = ::openat(directory.Get(), path.c_str() + slash + 1, kPackageOpenFlags);
  return fd >= 0 ? fd : OpenFailure("Couldn't open file ", path, error);
}

bool SecurePackage(int fd, const std::string& path, PackageIdentity& identity, std::string& error) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return SecureFailure(path, errno, error);
  if (!S_ISREG(status.st_mode)) return SecureFailure(path, "not a regular file", error);
  if (status.st_nlink != 1) return SecureFailure(path, "the file has other hard links", error);
  // Owner first: until then the owner could undo a mode change. A writer
  // that opens the file between the two calls is caught by the lease.
  if (::fchown(fd, ::geteuid(), ::getegid()) != 0) return SecureFailure(path, errno, error);
  if (::fchmod(fd, 0444) != 0) return SecureFailure(path, errno, error);
  // The kernel grants a read lease only while no one has the file open for
  // writing.
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    if (errno == EAGAIN) {
      error = "Package is open for writing elsewhere";
      return false;
    }
    return SecureFailure(path, errno, error);
  }
  if (::fcntl(fd, F_SETLEASE, F_UNLCK) != 0) return SecureFailure(path, errno, error);
  identity.set = true;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  return true;
}

bool CheckPackageSignature(int fd, const std::string& path, uint32_t packageEnd,
                           const Sha256Digest& digest, std::string& error) {
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    error = upgrader::utils::SystemErrorText("Couldn't read the signature of ", path, errno);
    return false;
  }
  // The file is the program's own and has no writer, so its length holds.
  unsigned char tail[sf::kTailReadSize];
  std::size_t tailLength = 0;
  const uint64_t fileLength = static_cast<uint64_t>(status.st_size);
  const uint64_t following = fileLength > packageEnd ? fileLength - packageEnd : 0;
  const std::size_t wanted =
      following < sizeof tail ? static_cast<std::size_t>(following) : sizeof tail;
  while (tailLength < wanted) {
    const ssize_t got = ReadOnce(fd, tail + tailLength, wanted - tailLength);
    if (got < 0) {
      error = upgrader::utils::SystemErrorText("Couldn't read the signature of ", path, errno);
      return false;
    }
    if (got == 0) break;
    tailLength += static_cast<std::size_t>(got);
  }

  SignatureCheckInput input;
  input.packageEnd = packageEnd;
  input.fileLength = tailLength < wanted ? packageEnd + tailLength : fileLength;
  input.packageDigest = digest;
  input.tail = tail;
  input.tailLength = tailLength;
  input.trustedKeys = kTrustedKeys;
  input.trustedKeyCount = kTrustedKeyCount;
  input.minimumSecurityVersion = kMinimumSecurityVersion;
  input.deviceClass = &kDeviceClass;
  SignatureCheckResult result;
  if (!CheckSignatureBlock(input, result)) {
    error = SignatureFailureText(result);
    return false;
  }
  std::printf("Signature verified: key %s, security version %u\n",
              KeyIdHex(result.block.entries[result.signatureIndex].keyId).c_str(),
              static_cast<unsigned>(result.block.securityVersion));
  std::fflush(stdout);
  return true;
}

bool IsVerifiedPackage(int fd, const PackageIdentity& verified) {
  struct stat status;
  return verified.set && ::fstat(fd, &status) == 0 && status.st_dev == verified.device &&
         status.st_ino == verified.inode && status.st_uid == ::geteuid() &&
         (status.st_mode & 0222) == 0;
}

}  // namespace qv::upgradeFile::signing
