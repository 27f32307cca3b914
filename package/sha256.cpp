#include "package/sha256.h"

namespace qv::upgradeFile {

Sha256::Sha256() { crypto_hash_sha256_init(&state); }

void Sha256::Update(const unsigned char* bytes, std::size_t length) {
  crypto_hash_sha256_update(&state, bytes, length);
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  crypto_hash_sha256_final(&state, digest.data());
  crypto_hash_sha256_init(&state);
  return digest;
}

}  // namespace qv::upgradeFile
