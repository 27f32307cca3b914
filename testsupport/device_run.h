// Runs a piece of device code (such as the cleanup's) in a throwaway device
// (the sandbox), never on the host, and reports a device that could not be
// set up as a test failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "sandbox/device_sandbox.h"

namespace qv::testsupport {

// tmpfs counts space in blocks of this size.
constexpr uint64_t kBlock = 4096;

// True when the device ran `body` to its end (an exit, not a signal or a
// time-out); otherwise adds a failure that says why.
inline bool RunInDevice(const qv::sandbox::DeviceLayout& layout, const std::function<int()>& body,
                        qv::sandbox::RunResult& result) {
  std::string error;
  if (!qv::sandbox::RunFunction(layout, body, result, error)) {
    ADD_FAILURE() << "the device sandbox could not be set up: " << error;
    return false;
  }
  if (!result.exited || result.timedOut) {
    ADD_FAILURE() << "the device run did not end by exit (signal " << result.termSignal
                  << (result.timedOut ? ", timed out" : "") << ")\nstdout:\n"
                  << result.standardOutput << "\nstderr:\n"
                  << result.standardError;
    return false;
  }
  return true;
}

inline bool PresentInDevice(const qv::sandbox::RunResult& result, const std::string& path) {
  return result.Find(path) != nullptr;
}

}  // namespace qv::testsupport
