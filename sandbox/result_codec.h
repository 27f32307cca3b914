// The bytes in which the sandbox's processes report across their pipes: the
// device's init to the sandbox process (how the program ended), and the
// sandbox process to the caller (the run's whole outcome).
#pragma once

#include <string>

#include "sandbox/device_sandbox.h"

namespace qv::sandbox {

// `started` false means the device could not be set up, for `error`.
std::string EncodeOutcome(bool started, const std::string& error, const RunResult& result);

// False when `bytes` is not a complete outcome.
bool DecodeOutcome(const std::string& bytes, bool& started, std::string& error, RunResult& result);

// What the device's init reports: either the reason it could not run the
// program, or the program's wait status.
struct InitReport {
  bool failed = false;
  std::string error;   // when failed
  int waitStatus = 0;  // otherwise
};

// 'E' and the reason; 'S' and the wait status in 4 bytes, least significant
// first.
std::string EncodeInitFailure(const std::string& error);
std::string EncodeInitStatus(int waitStatus);

// False when `bytes` is neither form (empty, cut short, too long, another
// tag); `report` is then untouched.
bool DecodeInitReport(const std::string& bytes, InitReport& report);

}  // namespace qv::sandbox
