// Streaming SHA-256, over libsodium's crypto_hash_sha256_* functions.
//
// The state is held by value, so hashing allocates nothing; the device feeds
// it the same buffers it feeds MD5, in one pass over the package.
#pragma once

#include <sodium/crypto_hash_sha256.h>

#include <cstddef>

#include "package/signature_block.h"

namespace qv::upgradeFile {

class Sha256 {
 public:
  Sha256();

  void Update(const unsigned char* bytes, std::size_t length);
  // The digest of every byte given since construction or the last Finish();
  // the state then starts afresh.
  Sha256Digest Finish();

 private:
  crypto_hash_sha256_state state;
};

}  // namespace qv::upgradeFile
