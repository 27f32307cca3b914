// What a caller of UpgradeFile::ParseFile may take from the walk beyond the
// format's own checks: every byte as it is read, for a digest of the package
// in the same pass (the packaging tool's SHA-256 for the signature block).
#pragma once

#include <cstddef>

namespace qv::upgradeFile {

class ReadObserver {
 public:
  virtual ~ReadObserver() = default;

  // Each piece the walk read, in file order from byte 0, without gaps. After
  // a walk that accepted the package the pieces were exactly the package's
  // bytes 0..N-1, N being its end; after a failed one they stop somewhere
  // before it.
  virtual void BytesRead(const unsigned char* bytes, std::size_t length) = 0;
};

}  // namespace qv::upgradeFile
