#include "package/device_reader_guard.h"

namespace qv::upgradeFile {

ReaderGuard* DeviceReaderGuard() { return nullptr; }

}  // namespace qv::upgradeFile
