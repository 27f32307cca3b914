// The sandbox's own processes: the one that sets the device up and watches
// it (outside the device, in its mount namespace) and the device's init
// (process 1 of the device's PID namespace, inside its root).
#pragma once

#include <functional>
#include <string>

#include "sandbox/device_sandbox.h"

namespace qv::sandbox {

struct DeviceRunRequest {
  const DeviceLayout* layout = nullptr;
  const ProgramRun* program = nullptr;         // either this
  const std::function<int()>* body = nullptr;  // or this
  std::string workspace;  // an empty host directory; the device is built on a mount over it
};

// To be called in a freshly forked child of the caller. Builds the device,
// runs the program or body in it, writes the encoded outcome (see
// result_codec.h) to `outcomeFd` and ends the process; it never returns.
[[noreturn]] void RunDeviceProcess(const DeviceRunRequest& request, int outcomeFd);

}  // namespace qv::sandbox
