// MD5 from OpenSSL, the independent reference the fuzz targets judge by.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

namespace qv::fuzz {

// Writes the MD5 of the concatenation of `first` and `second` to `digest`.
inline void ReferenceMd5(const unsigned char* first, std::size_t firstSize,
                         const unsigned char* second, std::size_t secondSize,
                         unsigned char digest[16]) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) __builtin_trap();
  unsigned int length = 0;
  if (EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context, first, firstSize) != 1 ||
      EVP_DigestUpdate(context, second, secondSize) != 1 ||
      EVP_DigestFinal_ex(context, digest, &length) != 1 || length != 16) {
    __builtin_trap();
  }
  EVP_MD_CTX_free(context);
}

}  // namespace qv::fuzz
