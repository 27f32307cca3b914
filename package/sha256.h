// Streaming SHA-256. Which library hashes stays in sha256.cpp (OpenSSL's
// libcrypto through its low-level SHA256_* calls, which carry its assembly
// for each core and, unlike EVP, pull nothing else into a static program).
//
// The state is held by value, so hashing allocates nothing; the device feeds
// it the same buffers it feeds MD5, in one pass over the package.
#pragma once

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
  // The library's context, whose size and alignment sha256.cpp checks.
  alignas(8) unsigned char state[128];
};

}  // namespace qv::upgradeFile
