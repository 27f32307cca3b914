// The guard the device program reads its package with. Which one it is is
// chosen when the program is linked: qv_device_reader_guard holds the plain
// one (none: nullptr, the reader reads plainly), qv_package_signing a
// signing build's (package/signing_guard.h). The program has one reader at
// a time; the guard is shared by them.
#pragma once

#include "package/reader_guard.h"

namespace qv::upgradeFile {

ReaderGuard* DeviceReaderGuard();

}  // namespace qv::upgradeFile
