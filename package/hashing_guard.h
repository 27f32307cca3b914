// A guard that hashes the walk: the SHA-256 of the package's bytes 0..N-1,
// taken from the same buffers as the reader's MD5, in its one pass. The
// signing guard checks the signature block with it; the packaging tool signs
// and verifies with it.
#pragma once

#include "package/reader_guard.h"
#include "package/sha256.h"

namespace qv::upgradeFile {

class HashingGuard final : public ReaderGuard {
 public:
  int OpenPackage(const std::string& path, PackageUse use, Failure& failure) override;
  void BytesRead(const unsigned char* bytes, std::size_t length) override;
  bool EndReached(int fd, const std::string& path, uint32_t packageEnd, ReaderEvents* events,
                  Failure& failure) override;

  // The digest of the package the last walk accepted.
  const Sha256Digest& Digest() const { return digest; }

  // A new walk begins: whatever an earlier, failed one hashed is dropped.
  // OpenPackage calls it; a guard that opens the package its own way and
  // hashes with this one calls it instead.
  void StartWalk();

 private:
  Sha256 hash;
  Sha256Digest digest{};
};

}  // namespace qv::upgradeFile
