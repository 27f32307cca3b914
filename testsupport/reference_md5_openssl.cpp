// ReferenceMd5 on the host: OpenSSL's libcrypto, an implementation that
// shares nothing with the project's own MD5.
#include <openssl/md5.h>

#include "testsupport/package_bytes.h"

namespace qv::testsupport {

Digest ReferenceMd5(const std::string& bytes) {
  Digest digest{};
  // MD5() is deprecated in OpenSSL 3 in favour of EVP; it stays available and
  // is the plainest independent reference.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
#pragma GCC diagnostic pop
  return digest;
}

}  // namespace qv::testsupport
