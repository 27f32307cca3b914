// upgrade-package: the producer's tool for the device's upgrade packages.
#include <string>
#include <vector>

#include "tools/upgrade_package/commands.h"

int main(int argc, char** argv) {
  return qv::tools::RunUpgradePackage(std::vector<std::string>(argv + 1, argv + argc));
}
