#include "driver/package_discovery.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace qv::upgrader {

const char kRamDiskDirectory[] = "/tmp/ramdisk/";

namespace {

constexpr char kPackagePrefix[] = "ud";
constexpr std::size_t kPackagePrefixLength = 2;
constexpr std::size_t kPackagePathBufferSize = 32;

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
    if (std::snprintf(buffer, sizeof buffer, "%s/%s", kRamDiskDirectory, entry->d_name) < 0) {
      return false;
    }
    packagePath = buffer;
    return true;
  }
  return false;
}

}  // namespace qv::upgrader
