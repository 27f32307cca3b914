/*
 * Lets the run go on unless a cleanup was needed and fell short.
 */
#include "driver/space_stage.h"

#include <syslog.h>

#include "driver/run_log.h"

namespace qv::upgrader {

bool EnsureFreeSpace(cleanup::CleanupBase& policy) {
  bool cleanupNeeded = false;
  if (!policy.RequireCleanup(cleanupNeeded) || !cleanupNeeded) return true;

  LogRunLine(LOG_DEBUG, "Running cleanup to allow for upgrade\n");
  // Starts false, so a cleanup that reports success without setting it still stops the run.
  bool enoughSpace = false;
  if (policy.PerformCleanup(enoughSpace) && enoughSpace) return true;

  LogRunLine(LOG_ERR, "Unable to sufficiently cleanup the OS\n");
  return false;
}

}  // namespace qv::upgrader
