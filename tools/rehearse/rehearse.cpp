#include "tools/rehearse/rehearse.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "cli/command_line.h"
#include "fileutil/descriptor_io.h"
#include "sandbox/byte_text.h"
#include "sandbox/device_sandbox.h"
#include "sandbox/shared_libraries.h"
#include "tools/rehearse/demo_package.h"
#include "tools/rehearse/device_setup.h"
#include "tools/rehearse/package_problems.h"
#include "tools/rehearse/rehearsal_options.h"
#include "tools/rehearse/rehearsal_report.h"
#include "tools/upgrade_package/package_file.h"

#ifndef QV_DEFAULT_UPGRADER
#define QV_DEFAULT_UPGRADER ""
#endif

namespace qv::tools::rehearse {

namespace {

using qv::sandbox::ByteText;

constexpr uint64_t kPageSize = 4096;

int Fail(const std::string& message) {
  std::cout.flush();
  std::cerr << "rehearse: " << message << std::endl;
  return cli::kExitFailure;
}

// The package's bytes and a line that says what they are.
bool PreparePackage(const RehearsalOptions& options, std::string& package, std::string& description,
                    std::string& error) {
  if (options.packagePath.empty()) {
    if (!BuildDemoPackage(options.validatorStatus, package, error)) return false;
    description = "demo package, 5 inner files, " + ByteText(package.size()) +
                  "; its validator exits with " + std::to_string(options.validatorStatus);
  } else {
    // Refused before it is opened: a FIFO would block the read and a device
    // such as /dev/zero would never end it.
    if (!CheckPackageFile(options.packagePath, error)) return false;
    if (!upgrader::utils::ReadFileBytes(options.packagePath, package)) {
      error = "cannot read package " + options.packagePath;
      return false;
    }
    description = options.packagePath + ", " + ByteText(package.size());
  }
  for (uint64_t offset : options.corruptOffsets) {
    if (offset >= package.size()) {
      error = "--corrupt " + std::to_string(offset) + " lies beyond the package's " +
              std::to_string(package.size()) + " bytes";
      return false;
    }
    const auto index = static_cast<std::size_t>(offset);
    package[index] = static_cast<char>(static_cast<unsigned char>(package[index]) + 1);
    description += "; byte " + std::to_string(offset) + " corrupted";
  }
  return true;
}

// The sandbox installs the program and its shared libraries only for the
// program's run, so the snapshot taken without it lacks them. Counts them,
// and the directories made for them, as part of the device before the run,
// so that the comparison shows only what the upgrader did, and takes the
// room they fill from the free space measured before.
void AddInstalledProgram(const std::string& hostPath, const std::string& devicePath,
                         bool freeSpaceFixed, const qv::sandbox::RunResult& run,
                         qv::sandbox::RunResult& before) {
  std::vector<std::string> installed = {devicePath};
  std::string ignored;
  qv::sandbox::FindSharedLibraries(hostPath, false, installed, ignored);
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

int RunRehearse(const std::vector<std::string>& arguments) {
  RehearsalOptions options;
  options.upgraderPath = QV_DEFAULT_UPGRADER;
  std::string error;
  if (!ParseRehearsalOptions(arguments, options, error)) {
    std::cerr << "rehearse: " << error << " (see rehearse --help)" << std::endl;
    return cli::kExitUsage;
  }
  if (options.help) {
    std::cout << RehearseHelp();
    return cli::kExitSuccess;
  }
  if (options.upgraderPath.empty() || ::access(options.upgraderPath.c_str(), X_OK) != 0) {
    return Fail("no upgrader program at \"" + options.upgraderPath +
                "\" (build it, or name it with --upgrader)");
  }

  std::string package;
  std::string packageDescription;
  if (!PreparePackage(options, package, packageDescription, error)) return Fail(error);
  DeviceSetup setup = BuildDevice(options, package, packageDescription);
  OutcomeCauses causes;
  causes.packageProblems = PackageProblems(package);
  causes.packageName = PackageNameWarning(options.packageName);
  for (const std::string& problem : causes.packageProblems) {
    setup.description.push_back("warning     " + problem);
  }
  if (!causes.packageName.empty()) {
    std::cerr << "rehearse: warning: --package-name " << options.packageName << ": "
              << causes.packageName << std::endl;
    setup.description.push_back("warning     " + causes.packageName);
  }

  // The same device once without the upgrader, for the state it starts in.
  qv::sandbox::RunResult before;
  if (!qv::sandbox::RunFunction(
          setup.layout, [] { return 0; }, before, error)) {
    return Fail("the sandboxed device could not be set up: " + error);
  }

  std::vector<std::string> upgraderArguments;
  if (options.withFeeder) upgraderArguments.push_back(kFeederPath);
  const qv::sandbox::ProgramRun program =
      qv::testsupport::UpgraderRun({options.upgraderPath, ""}, upgraderArguments);
  qv::sandbox::RunResult run;
  if (!qv::sandbox::RunProgram(setup.layout, program, run, error)) {
    return Fail("the sandboxed device could not be set up: " + error);
  }
  AddInstalledProgram(program.hostPath, program.devicePath, options.freeSpaceBytes.has_value(), run,
                      before);
  WriteReport(std::cout, setup, causes, before, run);
  return cli::kExitSuccess;
}

}  // namespace qv::tools::rehearse
