// Starting a cross-built ARM upgrader in the device sandbox through
// qemu-arm copied into the device, for the ARM end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"

namespace qv::upgrader::e2e {

// Runs the ARM program in `layout` with `arguments` after its name. The
// program comes from the environment variable `programVariable`, else from
// `configuredProgram`; the emulator from $QV_ARM_EMULATOR, else from the
// cache. Any reason the run cannot happen (no program, no emulator, no
// device) or a run that did not end by exit fails the test; `preset` names
// the build that makes the program, for the message.
void RunArmProgram(const char* programVariable, const std::string& configuredProgram,
                   const char* preset, const sandbox::DeviceLayout& layout,
                   const std::vector<std::string>& arguments, sandbox::RunResult& result);

}  // namespace qv::upgrader::e2e
