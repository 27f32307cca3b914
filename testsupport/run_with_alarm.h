// Runs a piece of test code in a child process that is killed after a few
// seconds, so a call that blocks fails the test instead of hanging the run.
#pragma once

#include <functional>

namespace qv::testsupport {

// Runs `body` in a forked child that an alarm kills after `seconds`.
// Returns the child's exit status (body's result), or -1 when it was killed
// or did not exit normally.
int RunWithAlarm(const std::function<int()>& body, unsigned seconds = 5);

}  // namespace qv::testsupport
