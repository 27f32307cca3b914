/*
 * Sets a program run up to go through the ARM emulators, and turns the system-call log of a
 * finished run into lines for the user. The check of the log is compiled in only when the build
 * names an old-kernel emulator; without it SyscallFindings just says that nothing was checked.
 */
#include "tools/rehearse/arm_emulation.h"

#include <unistd.h>

#if defined(QV_OLD_KERNEL_EMULATOR)
#include "sandbox/arm/guest_syscalls.h"
#define QV_HAS_SYSCALL_CHECK 1
#else
#define QV_OLD_KERNEL_EMULATOR ""
#define QV_ARM_EMULATOR ""
#define QV_DEVICE_EMULATOR ""
#endif

namespace qv::tools::rehearse {

bool UseArmEmulator(qv::sandbox::ProgramRun& run, std::string& error) {
  const std::string emulator = QV_OLD_KERNEL_EMULATOR;
  const std::string qemu = QV_ARM_EMULATOR;
  if (emulator.empty() || ::access(emulator.c_str(), X_OK) != 0) {
    error =
        "this rehearse has no old-kernel emulator (it needs the ARM system call table of "
        "g++-arm-linux-gnueabi when it is built; run scripts/install-deps)";
    return false;
  }
  if (qemu.empty() || ::access(qemu.c_str(), X_OK) != 0) {
    error = "no qemu-arm (install qemu-user-static: scripts/install-deps)";
    return false;
  }
  // Changed only after both programs were found, so a refusal leaves `run` as it was. The emulator
  // is named by its host path, while qemu-arm is copied to its path on the device.
  run.emulatorHostPath = emulator;
  run.extraFiles.emplace_back(qemu, QV_DEVICE_EMULATOR);
  return true;
}

std::vector<std::string> SyscallFindings(const qv::sandbox::RunResult& run,
                                         const std::string& who) {
#if !defined(QV_HAS_SYSCALL_CHECK)
  (void)run;
  return {"system calls: not checked (this rehearse has no system-call table)"};
#else
  using qv::sandbox::CheckGuestSyscalls;
  const std::string* log = run.Record(qv::sandbox::kSyscallRecord);
  // A missing log gets its own line, so it cannot pass for a run without problems.
  if (log == nullptr) return {"system calls: the emulator logged none for " + who};
  const auto syscalls = CheckGuestSyscalls(*log);
  if (syscalls.problems.empty()) {
    return {"system calls: " + who + " made " + std::to_string(syscalls.calls.size()) +
            " kinds, all known to Linux 2.6.35"};
  }
  std::vector<std::string> findings;
  for (const std::string& problem : syscalls.problems) {
    findings.push_back("finding: " + who + ", for Linux 2.6.35: " + problem);
  }
  return findings;
#endif
}

}  // namespace qv::tools::rehearse
