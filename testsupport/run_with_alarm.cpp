#include "testsupport/run_with_alarm.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace qv::testsupport {

int RunWithAlarm(const std::function<int()>& body, unsigned seconds) {
  // Buffered output would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qv::testsupport
