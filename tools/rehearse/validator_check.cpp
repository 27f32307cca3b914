/*
 * Runs the validator found in the package's bytes on a sandboxed device under the ARM emulator and
 * puts the outcome into lines of text. A script, a program for another processor and a dynamically
 * linked one are answered without a run. Otherwise the program is copied to the scratch directory,
 * given the kernel image and the database at their installed paths, and run. The lines made here
 * begin with "finding:" for a problem, and with "validator" for a plain result or the reason there
 * is none.
 */
#include "tools/rehearse/validator_check.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "device/device_layout.h"
#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "sandbox/device_sandbox.h"
#include "tools/common/program_facts.h"
#include "tools/rehearse/arm_emulation.h"
#include "tools/rehearse/package_problems.h"

namespace qv::tools::rehearse {

namespace {

constexpr char kWhere[] = "on the device's core (qemu-arm -cpu arm926, Linux 2.6.35)";
// The validator and the files it is run on, as the device installs them.
namespace layout = qv::upgrader::layout;
// These three are taken from the install table by index, so its order matters here; the assertion
// below stops the build if the validator is no longer at its place.
constexpr const layout::InstalledInnerFile& kValidator = layout::kInstalledInnerFiles[0];
constexpr const layout::InstalledInnerFile& kKernelImage = layout::kInstalledInnerFiles[1];
constexpr const layout::InstalledInnerFile& kDatabase = layout::kInstalledInnerFiles[2];
static_assert(kValidator.position == layout::kValidatorPosition, "the validator comes first");

}  // namespace

std::vector<std::string> CheckValidatorOnDeviceCore(const std::string& bytes,
                                                    ScratchDirectory& scratch) {
  std::vector<std::string> payloads;
  if (!InnerPayloads(bytes, payloads) || payloads.size() <= kDatabase.position) return {};
  const std::string& validator = payloads[kValidator.position];
  // rfind with position 0 can match only at the very start, so this is a prefix test that does not
  // search the whole program.
  if (validator.rfind("#!", 0) == 0) {
    return {"validator: a script, run by the board's shell: nothing of it to check " +
            std::string(kWhere)};
  }
  if (!IsArmProgram(validator)) {
    return {
        "finding: the validator is neither a script nor an ARM program; the device cannot "
        "run it"};
  }
  ProgramFacts facts;
  std::string error;
  if (!ParseProgramFacts(validator, "the validator", facts, error)) return {"finding: " + error};
  if (!facts.statically) {
    return {
        "finding: the validator is linked dynamically; it needs the device's own libraries, "
        "so it was not checked " +
        std::string(kWhere)};
  }

  // Created anew with O_EXCL in the scratch directory, so that nobody
  // else's file is ever what runs.
  const std::string copy = scratch.File("fs-validator");
  {
    upgrader::utils::UniqueFd fd(
        ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755));
    // Close is checked as well, because a delayed write error may show only there. The block
    // around this ends the descriptor's life before the program is run.
    if (!fd.Valid() || !upgrader::utils::WriteAll(fd.Get(), validator) || !fd.Close()) {
      return {"validator: not checked " + std::string(kWhere) + ": " +
              upgrader::utils::SystemErrorText("Couldn't write ", copy, errno)};
    }
  }
  qv::sandbox::DeviceLayout device;
  // The timeout finding below spells out this number, so change both together.
  device.timeoutSeconds = 60;
  for (const layout::InstalledInnerFile& file : {kKernelImage, kDatabase}) {
    device.entries.push_back(
        qv::sandbox::DeviceEntry::File(file.installedAt, payloads[file.position], 0755));
  }
  qv::sandbox::ProgramRun run;
  run.hostPath = copy;
  run.devicePath = kValidator.installedAt;
  // The arguments are paths on the device, not on the build machine; the two entries added above
  // are what the validator finds there.
  run.argv = {kValidator.installedAt, kKernelImage.installedAt, kDatabase.installedAt};
  if (!UseArmEmulator(run, error)) {
    return {"validator: not checked " + std::string(kWhere) + ": " + error};
  }
  qv::sandbox::RunResult result;
  if (!qv::sandbox::RunProgram(device, run, result, error)) {
    return {"validator: not checked " + std::string(kWhere) + ": the sandbox: " + error};
  }
  std::vector<std::string> findings;
  // The timeout is tested first, so that a validator stopped for taking too long is not reported
  // as one that a signal ended by itself.
  if (result.timedOut) {
    findings.push_back("finding: the validator did not end within 60 s " + std::string(kWhere));
  } else if (!result.exited && result.termSignal == SIGILL) {
    findings.push_back("finding: the validator hit an illegal instruction " + std::string(kWhere) +
                       ": it would fail on the device (built for a newer core?)");
  } else if (!result.exited) {
    findings.push_back("finding: the validator was ended by signal " +
                       std::to_string(result.termSignal) + " " + kWhere);
  } else {
    // Any exit status is reported as a plain result, without "finding:", even when it is not 0.
    findings.push_back("validator " + std::string(kWhere) + ": exit status " +
                       std::to_string(result.exitStatus));
  }
  // Added whatever the outcome was, so a run that timed out or crashed still shows what its system
  // calls tell.
  for (const std::string& line : SyscallFindings(result, "the validator")) {
    findings.push_back(line);
  }
  return findings;
}

}  // namespace qv::tools::rehearse
