// The 1.1.1 API level: OpenSSL 3.0 marks the low-level calls deprecated,
// and the compiler's warnings are errors.
#define OPENSSL_API_COMPAT 10101

#include "package/sha256.h"

#include <openssl/sha.h>

#include <new>

namespace qv::upgradeFile {

namespace {

static_assert(sizeof(SHA256_CTX) <= 128 && alignof(SHA256_CTX) <= 8,
              "Sha256::state does not hold the library's context");
static_assert(SHA256_DIGEST_LENGTH == sizeof(Sha256Digest));

SHA256_CTX* Context(unsigned char* state) {
  return std::launder(reinterpret_cast<SHA256_CTX*>(state));
}

}  // namespace

// SHA256_Init, _Update and _Final cannot fail on a valid context: they only
// return 1.
Sha256::Sha256() { SHA256_Init(new (state) SHA256_CTX); }

void Sha256::Update(const unsigned char* bytes, std::size_t length) {
  SHA256_Update(Context(state), bytes, length);
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  SHA256_Final(digest.data(), Context(state));
  SHA256_Init(Context(state));
  return digest;
}

}  // namespace qv::upgradeFile
