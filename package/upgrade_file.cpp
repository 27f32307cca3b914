#include "package/upgrade_file.h"

namespace qv::upgradeFile {

UpgradeFile::UpgradeFile() = default;
UpgradeFile::UpgradeFile(const std::string& packagePath) : path(packagePath) {}
UpgradeFile::~UpgradeFile() = default;

bool UpgradeFile::ParseFile(const std::string&) {
  errorMessage = "Not implemented yet";
  return false;
}

bool UpgradeFile::ParseFile() { return ParseFile(std::string()); }

}  // namespace qv::upgradeFile
