// The upgrader program; see driver/upgrade_driver.h. What the build keeps on
// the device is set here, from the configure step (driver/CMakeLists.txt).
#include "driver/upgrade_driver.h"

int main(int argc, char** argv) {
  qv::upgrader::RunSettings settings;
  settings.securityVersionFile = QV_SECURITY_VERSION_FILE;
  settings.outcomeFile = QV_OUTCOME_FILE;
  settings.validatorFacts = QV_VALIDATOR_FACTS != 0 || QV_SIGNING != 0;
  settings.signingBuild = QV_SIGNING != 0;
  settings.validatorTimeoutSeconds = QV_VALIDATOR_TIMEOUT_SECONDS;
  return qv::upgrader::RunUpgrade(argc, argv, settings);
}
