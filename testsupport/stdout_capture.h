// Captures what a call writes to standard output (file descriptor 1, so
// printf, std::cout and child processes alike), for tests that assert exact
// progress lines.
#pragma once

#include <functional>
#include <string>

namespace qv::testsupport {

// Runs `action` with descriptor 1 redirected to a temporary file and returns
// everything written to it. C and C++ streams are flushed before and after.
std::string CaptureStdout(const std::function<void()>& action);

}  // namespace qv::testsupport
