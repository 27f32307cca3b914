// One inner file of an upgrade package, as the reader records it: its
// decoded inner header. The operations pass through to the header record.
#pragma once

#include "package/inner_file_information.h"

namespace qv::upgradeFile {

class InnerFile {
 public:
  InnerFile() = default;

  // See InnerFileInformation::ParseHeader.
  bool ParseHeader(const unsigned char* buffer, unsigned length);
  // See InnerFileInformation::ValidateMD5Hash.
  bool ValidateMD5Hash(unsigned char* computedDigest, unsigned length) const;
  unsigned FileSize() const;

  const InnerFileInformation& Information() const { return information; }

 private:
  InnerFileInformation information;
};

}  // namespace qv::upgradeFile
