// The rehearsal of the device's static ARM program on a sandboxed device,
// under qemu-arm showing the device's kernel (arm_emulation.h), with the
// check of the system calls it made.
#pragma once

#include <string>

#include "tools/rehearse/sandbox_run.h"

namespace qv::tools::rehearse {

class ArmSandboxRun final : public SandboxRun {
 protected:
  std::string Where() const override;
  bool PrepareProgram(qv::sandbox::ProgramRun& program, std::string& error) override;
  void AddFindings(const qv::sandbox::RunResult& run, Rehearsal& told) override;
};

}  // namespace qv::tools::rehearse
