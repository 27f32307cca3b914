#include "package/upgrade_file.h"

namespace qv::upgradeFile {

bool UpgradeFile::ExtractFile(unsigned, const std::string&) {
  errorMessage = "Not implemented yet";
  return false;
}

}  // namespace qv::upgradeFile
