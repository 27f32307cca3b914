// Running a static ARM program on the sandboxed device as the ARM tests do:
// through qemu-arm emulating the device's core (ARM926) and reporting its
// kernel (Linux 2.6.35.3), with every system call logged and checked
// against what that kernel offers (sandbox/arm/guest_syscalls.h).
#pragma once

#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"

namespace qv::tools::rehearse {

// Sets `run` to start its program through the old-kernel emulator built
// with this tool, copying qemu-arm into the device. False with `error` set
// when this build has no emulator or qemu-arm is missing.
bool UseArmEmulator(qv::sandbox::ProgramRun& run, std::string& error);

// The findings of the system-call check of `run`, about `who` ("the
// upgrader", "the validator"): one line that all was well, or one per call
// or open flag that Linux 2.6.35 lacks, or that there was no log.
std::vector<std::string> SyscallFindings(const qv::sandbox::RunResult& run, const std::string& who);

}  // namespace qv::tools::rehearse
