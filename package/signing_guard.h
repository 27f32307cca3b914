// The guard of a signing build's program. Beyond the walk it makes the
// package its own and read-only before reading it, hashes it (SHA-256 beside
// the reader's MD5, in the same pass), checks the signature block after the
// walk against the trusted keys of package/trusted_keys.h, and at extraction
// makes sure the package is still the file it verified.
//
// Opening: never through a symbolic link below the path's top directory.
// The top one ("/tmp" of "/tmp/ramdisk//ud...") is opened as named, every
// directory under it with O_NOFOLLOW | O_DIRECTORY, one from the other, and
// the package itself with O_NOFOLLOW. The RAM disk may be missing and
// another user may have put a link in its place; the takeover must not
// reach a file in the directory it names. A directory that cannot be opened
// so is kSecure, the package that cannot be opened kOpen.
//
// Taking over: the package is made the effective user's with mode 0400, and
// a read lease (taken and released at once) proves that no other process
// holds it open for writing (kOpenForWriting otherwise); from then on no one
// else can open it for writing. A file that is not regular or has other hard
// links is refused (kSecure), as taking it over could change a file the
// package merely points at.
//
// At the end: the block that follows the package must verify
// (kSignatureRead, kSignature); the line "Signature verified: key <id>,
// security version <V>" goes to the reader's events.
//
// Extraction: the package, opened again without following a link, must be
// the same device and inode, still the effective user's and without write
// permission bits (kChanged otherwise).
#pragma once

#include <sys/types.h>

#include "package/hashing_guard.h"

namespace qv::upgradeFile {

class SigningGuard final : public ReaderGuard {
 public:
  int OpenPackage(const std::string& path, PackageUse use, Failure& failure) override;
  bool PackageOpened(int fd, const std::string& path, PackageUse use, Failure& failure) override;
  void BytesRead(const unsigned char* bytes, std::size_t length) override {
    hashing.BytesRead(bytes, length);
  }
  bool EndReached(int fd, const std::string& path, uint32_t packageEnd, ReaderEvents* events,
                  Failure& failure) override;

 private:
  // A file, by device and inode.
  struct Identity {
    bool set = false;
    dev_t device = 0;
    ino_t inode = 0;
  };

  HashingGuard hashing;
  Identity opened;    // the package the walk took over
  Identity verified;  // the package the last accepted walk verified
};

}  // namespace qv::upgradeFile
