// The guard the device program reads its package with. Which one it is is
// chosen when the program is linked: qv_device_reader_guard holds the plain
// one (none: nullptr, the reader reads plainly), qv_package_signing a
// signing build's (package/signing_guard.h). The program has one reader at
// a time; the guard is shared by them.
//
// Beside it, what the driver tells a signing build's guard (the stored
// security floor) and learns from it (what the signature block verified);
// the plain one takes no floor and verifies nothing.
#pragma once

#include <cstdint>

#include "package/reader_guard.h"

namespace qv::upgradeFile {

ReaderGuard* DeviceReaderGuard();

// A floor stored on the device, asked for when the signature block is
// checked: the minimum is the larger of the compiled one and this.
class SecurityFloorSource {
 public:
  // True with `floor` set when a usable floor is stored; false for none.
  virtual bool StoredFloor(uint32_t& floor) = 0;

 protected:
  ~SecurityFloorSource() = default;
};

// The source the device's guard asks from now on; null: none. Not owned.
void SetDeviceSecurityFloor(SecurityFloorSource* source);

// What the signature block of the last accepted walk said.
struct VerifiedPackage {
  unsigned char sha256[32];  // of the package's bytes before the block
  unsigned char keyId[8];    // of the signature that verified
  uint32_t securityVersion;
  char deviceClass[33];  // the block's class, NUL-terminated
};

// True with `facts` set when the device's guard verified a signature block
// in the last walk that accepted a package; false otherwise, and always for
// the plain guard.
bool DeviceVerifiedPackage(VerifiedPackage& facts);

}  // namespace qv::upgradeFile
