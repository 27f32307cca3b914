#include "driver/package_discovery.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "device/device_layout.h"

namespace qv::upgrader {

namespace {

using layout::kPackagePathBufferSize;
using layout::kPackagePrefix;
using layout::kPackagePrefixLength;

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

}  // namespace

bool FindUpgradePackage(utils::UniqueFd directoryFd, std::string& packagePath) {
  const DirectoryHandle directory(fdopendir(directoryFd.Get()));
  if (!directory) return false;
  directoryFd.Release();  // closedir closes it now

  while (const dirent* entry = readdir(directory.get())) {
    if (std::strncmp(entry->d_name, kPackagePrefix, kPackagePrefixLength) != 0) continue;

    // The directory already ends in a slash, so the path holds two in a row;
    // the file system reads them as one. A longer path is cut to fit.
    char buffer[kPackagePathBufferSize];
    if (std::snprintf(buffer, sizeof buffer, "%s/%s", layout::kRamDiskDirectoryWithSlash,
                      entry->d_name) < 0) {
      return false;
    }
    packagePath = buffer;
    return true;
  }
  return false;
}

}  // namespace qv::upgrader
