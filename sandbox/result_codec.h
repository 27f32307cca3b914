// The bytes in which the sandbox's own process hands a run's outcome back
// to the caller across a pipe.
#pragma once

#include <string>

#include "sandbox/device_sandbox.h"

namespace qv::sandbox {

// `started` false means the device could not be set up, for `error`.
std::string EncodeOutcome(bool started, const std::string& error, const RunResult& result);

// False when `bytes` is not a complete outcome.
bool DecodeOutcome(const std::string& bytes, bool& started, std::string& error, RunResult& result);

}  // namespace qv::sandbox
