/*
 * Forwards each call to the one header record, so the size and digest check depend on an earlier
 * successful ParseHeader.
 */
#include "package/inner_file.h"

namespace qv::upgradeFile {

bool InnerFile::ParseHeader(const unsigned char* buffer, unsigned length) {
  return information.ParseHeader(buffer, length);
}

bool InnerFile::ValidateMD5Hash(unsigned char* computedDigest, unsigned length) const {
  return information.ValidateMD5Hash(computedDigest, length);
}

unsigned InnerFile::FileSize() const { return information.FileSize(); }

}  // namespace qv::upgradeFile
