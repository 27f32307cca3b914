/*
 * Supplies the device hooks with nothing behind them: no guard, no floor, no facts.
 */
#include "package/device_reader_guard.h"

namespace qv::upgradeFile {

ReaderGuard* DeviceReaderGuard() { return nullptr; }

void SetDeviceSecurityFloor(SecurityFloorSource* /*source*/) {}

bool DeviceVerifiedPackage(VerifiedPackage& /*facts*/) { return false; }

}  // namespace qv::upgradeFile
