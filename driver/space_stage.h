// The space stage: makes sure the root file system has room for the upgrade
// before the package is looked for.
#pragma once

#include "cleanup/cleanup_base.h"
#include "device/device_layout.h"

namespace qv::upgrader {

// Bytes that must be free on "/" (25 MiB).
using layout::kFreeSpaceRequired;

// Asks `policy` whether room must be made and, if so, has it make room.
// True when the run may go on: enough space was free, the free space could
// not be measured (no reason to stop), or the cleanup reached the
// requirement. False when the cleanup fell short; "Unable to sufficiently
// cleanup the OS" has then been logged.
bool EnsureFreeSpace(cleanup::CleanupBase& policy);

}  // namespace qv::upgrader
