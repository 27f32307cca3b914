// Starting a cross-built ARM upgrader in the device sandbox through
// qemu-arm copied into the device, for the ARM end-to-end tests.
//
// Every run shows the device's kernel: the emulator is started through
// sandbox/arm/old_kernel_emulator.cpp, which reports the kernel release
// 2.6.35.3 and logs the program's system calls, and each run fails on a call or an open flag
// that Linux 2.6.35 lacks (sandbox/arm/guest_syscalls.h).
#pragma once

#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"

namespace qv::upgrader::e2e {

enum class HostKernel {
  AsItIs,
  // statx, getrandom and rseq answered ENOSYS, as Linux 2.6.35 would.
  NewerCallsAnswerEnosys,
};

// Runs the ARM program in `layout` with `arguments` after its name and checks
// the system calls it made. The program comes from the environment variable
// `programVariable`, else from `configuredProgram`; the emulator from
// $QV_ARM_EMULATOR, else from the cache. Any reason the run cannot happen (no
// program, no emulator, no device) or a run that did not end by exit fails
// the test; `preset` names the build that makes the program, for the message.
void RunArmProgram(const char* programVariable, const std::string& configuredProgram,
                   const char* preset, const sandbox::DeviceLayout& layout,
                   const std::vector<std::string>& arguments, sandbox::RunResult& result,
                   HostKernel hostKernel = HostKernel::AsItIs);

}  // namespace qv::upgrader::e2e
