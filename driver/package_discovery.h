// Discovery of the upgrade package in the RAM disk.
#pragma once

#include <string>

#include "fileutil/unique_fd.h"

namespace qv::upgrader {

// Looks through the RAM disk's entries in listing order (no sorting) for the
// first whose name begins with "ud" (case-sensitive; entries of any kind;
// device/device_layout.h holds the prefix, the directory and the buffer),
// listing through `directory`, the RAM disk's descriptor that was checked
// (driver/ram_disk_trust.h), which it takes over and closes. True when one
// was found: `packagePath` is then "/tmp/ramdisk/" + "/" + the name, cut
// after its 31st character (the path buffer is 32 bytes). False, with
// `packagePath` untouched, when no entry matches or the directory cannot be
// listed.
bool FindUpgradePackage(utils::UniqueFd directory, std::string& packagePath);

}  // namespace qv::upgrader
