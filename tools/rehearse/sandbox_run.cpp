#include "tools/rehearse/sandbox_run.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "sandbox/shared_libraries.h"
#include "sandbox/upgrader_device.h"
#include "tools/rehearse/device_setup.h"

namespace qv::tools::rehearse {

namespace {

constexpr uint64_t kPageSize = 4096;

// The sandbox installs the program and its shared libraries only for the
// program's run, so the snapshot taken without it lacks them. Counts them,
// and the directories made for them, as part of the device before the run,
// so that the comparison shows only what the upgrader did, and takes the
// room they fill from the free space measured before.
void AddInstalledProgram(const qv::sandbox::ProgramRun& program, bool freeSpaceFixed,
                         const qv::sandbox::RunResult& run, qv::sandbox::RunResult& before) {
  std::vector<std::string> installed = {program.devicePath};
  std::string ignored;
  if (program.emulatorHostPath.empty()) {
    qv::sandbox::FindSharedLibraries(program.hostPath, false, installed, ignored);
  } else {
    installed.push_back(program.emulatorHostPath);
  }
  for (const auto& extra : program.extraFiles) installed.push_back(extra.second);
  std::set<std::string> known;
  for (const auto& state : before.finalTree) known.insert(state.path);
  for (const auto& state : run.finalTree) {
    if (known.count(state.path) != 0) continue;
    const bool needed =
        std::any_of(installed.begin(), installed.end(), [&state](const std::string& p) {
          return p == state.path ||
                 (p.size() > state.path.size() &&
                  p.compare(0, state.path.size(), state.path) == 0 && p[state.path.size()] == '/');
        });
    if (!needed) continue;
    before.finalTree.push_back(state);
    // Without a fixed free space the device had this much less free when the
    // upgrader started; tmpfs gives each file's data whole pages.
    if (!freeSpaceFixed && state.type == qv::sandbox::EntryType::File) {
      const uint64_t pages = (state.size + kPageSize - 1) / kPageSize * kPageSize;
      before.rootFreeBytesAfter -= std::min(before.rootFreeBytesAfter, pages);
    }
  }
}

}  // namespace

bool SandboxRun::Run(const RehearsalInputs& inputs, ScratchDirectory&, RunOutcome& outcome,
                     std::string& error) {
  const RehearsalOptions& options = inputs.options;
  Rehearsal rehearsal = inputs.start;
  DeviceSetup setup = BuildDevice(options, inputs.package, inputs.packageDescription);
  for (const KeptFile& file : rehearsal.kept) {
    if (file.before) {
      setup.layout.entries.push_back(qv::sandbox::DeviceEntry::File(file.path, *file.before));
    }
  }
  rehearsal.where = Where();
  rehearsal.setup.insert(rehearsal.setup.end(), setup.description.begin(), setup.description.end());
  rehearsal.setup.insert(rehearsal.setup.end(), inputs.keptLines.begin(), inputs.keptLines.end());
  rehearsal.setup.insert(rehearsal.setup.end(), inputs.warnings.begin(), inputs.warnings.end());

  // The same device once without the upgrader, for the state it starts in.
  qv::sandbox::RunResult before;
  if (!qv::sandbox::RunFunction(
          setup.layout, [] { return 0; }, before, error)) {
    error = "the sandboxed device could not be set up: " + error;
    return false;
  }

  std::vector<std::string> upgraderArguments;
  if (options.withFeeder) upgraderArguments.push_back(kFeederPath);
  qv::sandbox::ProgramRun program =
      qv::sandbox::UpgraderRun({options.upgraderPath, ""}, upgraderArguments);
  if (!PrepareProgram(program, error)) return false;
  qv::sandbox::RunResult run;
  if (!qv::sandbox::RunProgram(setup.layout, program, run, error)) {
    error = "the sandboxed device could not be set up: " + error;
    return false;
  }
  AddInstalledProgram(program, options.freeSpaceBytes.has_value(), run, before);
  AddFindings(run, rehearsal);
  if (run.exited)
    rehearsal.afterExit.push_back("(the device would now be reset by its hardware watchdog)");
  rehearsal.run = std::move(run);
  rehearsal.before = std::move(before);
  // The signature lines come after the device's set-up, as before the run.
  inputs.signature.AddTo(rehearsal);
  outcome.told = std::move(rehearsal);
  return true;
}

std::string SandboxRun::Where() const { return "a sandboxed device"; }

bool SandboxRun::PrepareProgram(qv::sandbox::ProgramRun&, std::string&) { return true; }

void SandboxRun::AddFindings(const qv::sandbox::RunResult&, Rehearsal&) {}

}  // namespace qv::tools::rehearse
