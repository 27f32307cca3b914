#include "package/signing_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "fileutil/descriptor_io.h"
#include "fileutil/unique_fd.h"
#include "package/device_reader_guard.h"
#include "package/reader_events.h"
#include "package/signature_check.h"
#include "package/trusted_keys.h"

namespace qv::upgradeFile {

namespace sf = signatureFormat;
using upgrader::utils::ReadUpTo;

namespace {

// The driver's stored floor, and what the last accepted walk verified.
SecurityFloorSource* deviceFloor = nullptr;
bool packageVerified = false;
VerifiedPackage verifiedPackage{};

bool SecureFailure(const std::string& path, const char* reason, Failure& failure) {
  failure.reason = reason;
  return Failed(FailureKind::kSecure, path, 0, failure);
}

bool SecureFailure(const std::string& path, int errorNumber, Failure& failure) {
  return Failed(FailureKind::kSecure, path, errorNumber, failure);
}

// O_NONBLOCK: a FIFO in the package's place must not block the open (and
// with it the whole run) until a writer comes; it reads as empty instead.
constexpr int kPackageOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int OpenFailure(FailureKind kind, const std::string& path, Failure& failure) {
  Failed(kind, path, errno, failure);
  return -1;
}

// Opens the package for the walk (see signing_guard.h).
int OpenWalked(const std::string& path, Failure& failure) {
  // The package's name: what follows the last slash (trailing slashes kept
  // with it, so that they mean what they mean to open).
  const std::size_t nameEnd = path.find_last_not_of('/');
  const std::size_t slash = nameEnd == std::string::npos ? nameEnd : path.rfind('/', nameEnd);
  const std::size_t firstDirectory =
      slash == std::string::npos ? slash : path.find_first_not_of('/');
  if (slash == std::string::npos || firstDirectory >= slash) {
    const int fd = ::open(path.c_str(), kPackageOpenFlags);
    return fd >= 0 ? fd : OpenFailure(FailureKind::kOpen, path, failure);
  }

  // The top directory as named: the system's own ("/tmp"), where a link is
  // the system's choice.
  std::size_t end = path.find('/', firstDirectory);
  upgrader::utils::UniqueFd directory(::open(path.substr(0, end).c_str(), kDirectoryOpenFlags));
  if (!directory.Valid()) return OpenFailure(FailureKind::kSecure, path, failure);
  // No trailing slash on a name: with one, the kernel follows a final link
  // whatever the flags say.
  for (std::size_t start = path.find_first_not_of('/', end); start < slash;
       start = path.find_first_not_of('/', end)) {
    end = path.find('/', start);
    upgrader::utils::UniqueFd next(::openat(directory.Get(),
                                            path.substr(start, end - start).c_str(),
                                            kDirectoryOpenFlags | O_NOFOLLOW));
    if (!next.Valid()) return OpenFailure(FailureKind::kSecure, path, failure);
    directory = std::move(next);
  }
  const int fd = ::openat(directory.Get(), path.c_str() + slash + 1, kPackageOpenFlags);
  return fd >= 0 ? fd : OpenFailure(FailureKind::kOpen, path, failure);
}

// Takes the package open at `fd` over (see signing_guard.h).
bool SecurePackage(int fd, const std::string& path, dev_t& device, ino_t& inode, Failure& failure) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return SecureFailure(path, errno, failure);
  if (!S_ISREG(status.st_mode)) return SecureFailure(path, "not a regular file", failure);
  if (status.st_nlink != 1) return SecureFailure(path, "the file has other hard links", failure);
  // Owner first: until then the owner could undo a mode change. A writer
  // that opens the file between the two calls is caught by the lease.
  if (::fchown(fd, ::geteuid(), ::getegid()) != 0) return SecureFailure(path, errno, failure);
  // Nothing but the program needs to read it, and a package delivered
  // unreadable to others stays so.
  if (::fchmod(fd, 0400) != 0) return SecureFailure(path, errno, failure);
  // The kernel grants a read lease only while no one has the file open for
  // writing.
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    if (errno == EAGAIN) return Failed(FailureKind::kOpenForWriting, path, 0, failure);
    return SecureFailure(path, errno, failure);
  }
  if (::fcntl(fd, F_SETLEASE, F_UNLCK) != 0) return SecureFailure(path, errno, failure);
  device = status.st_dev;
  inode = status.st_ino;
  return true;
}

// Checks the block that follows `packageEnd` (N); `fd` is positioned at N,
// `digest` is the SHA-256 of bytes 0..N-1.
bool CheckPackageSignature(int fd, const std::string& path, uint32_t packageEnd,
                           const Sha256Digest& digest, ReaderEvents* events, Failure& failure) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return Failed(FailureKind::kSignatureRead, path, errno, failure);
  // The file is the program's own and has no writer, so its length holds.
  unsigned char tail[sf::kTailReadSize];
  std::size_t tailLength = 0;
  const uint64_t fileLength = static_cast<uint64_t>(status.st_size);
  const uint64_t following = fileLength > packageEnd ? fileLength - packageEnd : 0;
  const std::size_t wanted =
      following < sizeof tail ? static_cast<std::size_t>(following) : sizeof tail;
  if (!ReadUpTo(fd, tail, wanted, tailLength)) {
    return Failed(FailureKind::kSignatureRead, path, errno, failure);
  }

  SignatureCheckInput input;
  input.packageEnd = packageEnd;
  input.fileLength = tailLength < wanted ? packageEnd + tailLength : fileLength;
  input.packageDigest = digest;
  input.tail = tail;
  input.tailLength = tailLength;
  input.trustedKeys = kTrustedKeys;
  input.trustedKeyCount = kTrustedKeyCount;
  // The stored floor may only raise the compiled one; it is read once the
  // block is to be checked, so a package refused earlier never reads it.
  uint32_t minimum = kMinimumSecurityVersion;
  uint32_t stored = 0;
  if (deviceFloor != nullptr && deviceFloor->StoredFloor(stored) && stored > minimum) {
    minimum = stored;
  }
  input.minimumSecurityVersion = minimum;
  input.deviceClass = &kDeviceClass;
  SignatureCheckResult result;
  if (!CheckSignatureBlock(input, result)) {
    failure.reason = SignatureFailureText(result);
    return Failed(FailureKind::kSignature, path, 0, failure);
  }
  char line[96];
  std::snprintf(line, sizeof line, "Signature verified: key %s, security version %u",
                KeyIdHex(result.block.entries[result.signatureIndex].keyId).c_str(),
                static_cast<unsigned>(result.block.securityVersion));
  TellLine(events, line);
  std::memcpy(verifiedPackage.sha256, digest.data(), sizeof verifiedPackage.sha256);
  std::memcpy(verifiedPackage.keyId, result.block.entries[result.signatureIndex].keyId.data(),
              sizeof verifiedPackage.keyId);
  verifiedPackage.securityVersion = result.block.securityVersion;
  std::memcpy(verifiedPackage.deviceClass, result.block.deviceClass.data(),
              sizeof verifiedPackage.deviceClass - 1);
  verifiedPackage.deviceClass[sizeof verifiedPackage.deviceClass - 1] = '\0';
  packageVerified = true;
  return true;
}

}  // namespace

int SigningGuard::OpenPackage(const std::string& path, PackageUse use, Failure& failure) {
  if (use == PackageUse::kWalk) {
    hashing.StartWalk();
    opened = Identity();
    packageVerified = false;
    return OpenWalked(path, failure);
  }
  // As for the walk: never through a link, and a link in the package's
  // place is a changed package too.
  const int fd = ::open(path.c_str(), kPackageOpenFlags);
  if (fd >= 0) return fd;
  if (errno == ELOOP) {
    Failed(FailureKind::kChanged, path, 0, failure);
    return -1;
  }
  return OpenFailure(FailureKind::kOpenForExtraction, path, failure);
}

bool SigningGuard::PackageOpened(int fd, const std::string& path, PackageUse use,
                                 Failure& failure) {
  if (use == PackageUse::kWalk) {
    if (!SecurePackage(fd, path, opened.device, opened.inode, failure)) return false;
    opened.set = true;
    return true;
  }
  struct stat status;
  if (verified.set && ::fstat(fd, &status) == 0 && status.st_dev == verified.device &&
      status.st_ino == verified.inode && status.st_uid == ::geteuid() &&
      (status.st_mode & 0222) == 0) {
    return true;
  }
  return Failed(FailureKind::kChanged, path, 0, failure);
}

bool SigningGuard::EndReached(int fd, const std::string& path, uint32_t packageEnd,
                              ReaderEvents* events, Failure& failure) {
  if (!hashing.EndReached(fd, path, packageEnd, events, failure) ||
      !CheckPackageSignature(fd, path, packageEnd, hashing.Digest(), events, failure)) {
    return false;
  }
  verified = opened;
  return true;
}

ReaderGuard* DeviceReaderGuard() {
  static SigningGuard signing;
  return &signing;
}

void SetDeviceSecurityFloor(SecurityFloorSource* source) { deviceFloor = source; }

bool DeviceVerifiedPackage(VerifiedPackage& facts) {
  if (!packageVerified) return false;
  facts = verifiedPackage;
  return true;
}

}  // namespace qv::upgradeFile
