#include "driver/validator_status.h"

#include <sys/wait.h>

namespace qv::upgrader {

bool ValidatorSucceeded(int systemResult, std::string& failure) {
  if (systemResult == -1) {
    failure = "could not run validator";
    return false;
  }
  if (WIFEXITED(systemResult)) {
    const int exitStatus = WEXITSTATUS(systemResult);
    if (exitStatus == 0) return true;
    failure = "exit status " + std::to_string(exitStatus);
    return false;
  }
  if (WIFSIGNALED(systemResult)) {
    failure = "signal " + std::to_string(WTERMSIG(systemResult));
    return false;
  }
  // `system` waits for termination only, so a stopped status cannot reach
  // here; it is still no success.
  failure = "wait status " + std::to_string(systemResult);
  return false;
}

}  // namespace qv::upgrader
