// The board's core is not the device's: the board rehearsal runs the
// package's validator once more, on copies of the kernel image and the
// file-system database, on the sandboxed device under qemu-arm emulating the
// device's ARM926 core and showing Linux 2.6.35 (arm_emulation.h), and
// reports what would fail on the device: an illegal instruction, a system
// call newer than 2.6.35, a program the check cannot run.
#pragma once

#include <string>
#include <vector>

#include "tools/rehearse/scratch_directory.h"

namespace qv::tools::rehearse {

// The findings for the package `bytes` (one line each, for the outcome);
// the validator's copy is made in `scratch`. Empty when the package's inner
// files cannot be found (the upgrader's verdict tells).
std::vector<std::string> CheckValidatorOnDeviceCore(const std::string& bytes,
                                                    ScratchDirectory& scratch);

}  // namespace qv::tools::rehearse
