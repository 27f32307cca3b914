/*
 * Supplies the ARM parts of a sandbox run: the words for where it happens, the emulator set up for
 * the program, and the system-call findings added to the rehearsal.
 */
#include "tools/rehearse/arm_sandbox_run.h"

#include "tools/rehearse/arm_emulation.h"

namespace qv::tools::rehearse {

std::string ArmSandboxRun::Where() const {
  return "a sandboxed device, under qemu-arm (ARM926, Linux 2.6.35)";
}

bool ArmSandboxRun::PrepareProgram(qv::sandbox::ProgramRun& program, std::string& error) {
  return UseArmEmulator(program, error);
}

void ArmSandboxRun::AddFindings(const qv::sandbox::RunResult& run, Rehearsal& told) {
  for (const std::string& finding : SyscallFindings(run, "the upgrader")) {
    told.findings.push_back(finding);
  }
}

}  // namespace qv::tools::rehearse
