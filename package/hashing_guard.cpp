/*
 * Hashes package bytes as they are read and keeps the digest once the end is reached; only opening
 * for a walk starts the hash afresh.
 */
#include "package/hashing_guard.h"

namespace qv::upgradeFile {

int HashingGuard::OpenPackage(const std::string& path, PackageUse use, Failure& failure) {
  if (use == PackageUse::kWalk) StartWalk();
  return OpenPlainly(path, use, failure);
}

void HashingGuard::BytesRead(const unsigned char* bytes, std::size_t length) {
  hash.Update(bytes, length);
}

bool HashingGuard::EndReached(int /*fd*/, const std::string& /*path*/, uint32_t /*packageEnd*/,
                              ReaderEvents* /*events*/, Failure& /*failure*/) {
  digest = hash.Finish();
  return true;
}

void HashingGuard::StartWalk() {
  (void)hash.Finish();
  // A walk that stops before EndReached thus leaves zeroes, not an earlier package's digest.
  digest = Sha256Digest{};
}

}  // namespace qv::upgradeFile
