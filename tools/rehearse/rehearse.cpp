#include "tools/rehearse/rehearse.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "cli/command_line.h"
#include "fileutil/descriptor_io.h"
#include "package/signature_block.h"
#include "sandbox/byte_text.h"
#include "sandbox/device_sandbox.h"
#include "sandbox/shared_libraries.h"
#include "tools/common/package_file.h"
#include "tools/common/program_facts.h"
#include "tools/rehearse/arm_emulation.h"
#include "tools/rehearse/board_rehearsal.h"
#include "tools/rehearse/demo_package.h"
#include "tools/rehearse/device_setup.h"
#include "tools/rehearse/package_problems.h"
#include "tools/rehearse/power_cuts.h"
#include "tools/rehearse/rehearsal_options.h"
#include "tools/rehearse/rehearsal_report.h"
#include "tools/rehearse/scratch_directory.h"
#include "tools/rehearse/signature_precheck.h"
#include "tools/rehearse/validator_check.h"

#ifndef QV_DEFAULT_UPGRADER
#define QV_DEFAULT_UPGRADER ""
#endif

namespace qv::tools::rehearse {

namespace {

using qv::sandbox::ByteText;

constexpr uint64_t kPageSize = 4096;

// The rehearsal itself could not run (the device, the board or the package
// could not be set up): told apart from an upgrade that was not applied.
constexpr int kExitNotRun = 3;

int Fail(const std::string& message) {
  std::cout.flush();
  std::cerr << "rehearse: " << message << std::endl;
  return kExitNotRun;
}

// The exit status of a rehearsal that ran: 0 when the upgrade was applied
// (on the board: and the board reset), or with --expect when the outcome
// was the expected one; 1 otherwise, said on standard error.
int OutcomeStatus(const RehearsalOptions& options, const qv::sandbox::RunResult& run,
                  bool boardReset) {
  const std::string word = OutcomeWord(run);
  const bool noReset = options.place == Place::Board && word == "installed" && !boardReset;
  const std::string wanted = options.expect.value_or("installed");
  if (word == wanted && !noReset) return cli::kExitSuccess;
  std::cout.flush();
  std::cerr << "rehearse: the outcome was " << word
            << (noReset ? ", but the board did not reset" : "")
            << (options.expect ? ", not the expected " + wanted : std::string()) << std::endl;
  return cli::kExitFailure;
}

// The minimum security version of the signature check: a signing build's
// own, from its build note (what the device compares), else the one given.
// `storedFloor` is the floor a rehearsal stores on the device, which
// raises it.
struct CheckMinimum {
  std::optional<uint32_t> value;
  bool fromProgram = false;
  std::string mismatch;  // a warning when a given one differs
};

CheckMinimum ChooseMinimum(const RehearsalOptions& options, const ProgramFacts& facts,
                           std::optional<uint32_t> storedFloor) {
  CheckMinimum chosen;
  chosen.value = options.minSecurityVersion;
  if (options.publicKeys.empty() || !facts.signingBuild || !facts.minimumSecurityVersion) {
    return chosen;
  }
  uint32_t floor = *facts.minimumSecurityVersion;
  if (storedFloor && *storedFloor > floor) floor = *storedFloor;
  if (options.minSecurityVersion && *options.minSecurityVersion != floor) {
    chosen.mismatch =
        "--min-security-version " + std::to_string(*options.minSecurityVersion) +
        ": the program is a signing build whose minimum security version is " +
        std::to_string(floor) +
        (storedFloor && *storedFloor == floor ? " (the stored floor)" : " (from its build note)") +
        "; the check uses " + std::to_string(floor);
  }
  chosen.value = floor;
  chosen.fromProgram = true;
  return chosen;
}

// The floor the rehearsal stores on the device, when the program reads one
// and the stored text is usable (a damaged one counts as none, as on the
// device).
std::optional<uint32_t> StoredFloorOnDevice(const RehearsalOptions& options,
                                            const ProgramFacts& facts) {
  if (!options.storedFloorText || !facts.signingBuild || !facts.securityVersionFile ||
      facts.securityVersionFile->empty()) {
    return std::nullopt;
  }
  const std::string& text = *options.storedFloorText;
  uint64_t value = 0;
  std::string error;
  if (text.empty() || text.back() != '\n' ||
      !cli::ParseUnsigned(text.substr(0, text.size() - 1), UINT32_MAX, value, error) ||
      text != std::to_string(value) + "\n") {
    return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The pre-check's verdict beside the device's: a package the check
// verified but the device refused is never shown as "verified".
std::string ReconciledVerdict(const std::string& verdict, const qv::sandbox::RunResult& run) {
  if (verdict.rfind("verified", 0) != 0 || OutcomeWord(run) != "refused") return verdict;
  return "passed this check (" + verdict.substr(std::string("verified: ").size()) +
         "), but the device refused the package: " + RefusalReason(run);
}

// The package's bytes and a line that says what they are.
bool PreparePackage(const RehearsalOptions& options, std::string& package, std::string& description,
                    std::string& error) {
  if (options.packagePath.empty() && options.place == Place::Board &&
      options.validatorStatus == 0) {
    // On the board, whose storage keeps, the demo's validator is the
    // example installer.
    const std::string installerPath = BoardPartsOf(options).Example("install-firmware");
    std::string installer;
    if (!upgrader::utils::ReadFileBytes(installerPath, installer)) {
      error = "cannot read " + installerPath + " (the static ARM build copies it there)";
      return false;
    }
    if (!BuildBoardDemoPackage(installer, package, error)) return false;
    description = "demo package, 5 inner files, " + ByteText(package.size()) +
                  "; its validator is the example installer (examples/installer)";
  } else if (options.packagePath.empty()) {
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

// The path as the person gave it, or shorter: relative to the current
// directory when it lies below it.
std::string ShownPath(const std::string& path) {
  char* here = ::getcwd(nullptr, 0);
  if (here == nullptr) return path;
  const std::string directory = std::string(here) + "/";
  std::free(here);
  if (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0) {
    return path.substr(directory.size());
  }
  return path;
}

// The program line, and whether the program suits the place. `facts` is
// left empty when the file cannot be read as a program.
bool DescribeUpgrader(const RehearsalOptions& options, const std::string& path, std::string& line,
                      ProgramFacts& facts, std::string& error) {
  std::string problem;
  if (!ReadProgramFacts(path, facts, problem)) {
    if (options.place != Place::Sandbox) {
      error = problem;
      return false;
    }
    line = "program     " + ShownPath(path) + ": (" + problem + ")";
    return true;
  }
  line = "program     " + ShownPath(path) + ": " + DescribeProgram(facts);
  const bool arm = facts.IsArm32();
  if (options.place == Place::Sandbox && arm) {
    error = path +
            " is an ARM 32-bit program, which the sandbox cannot run natively: rehearse "
            "it with --arm (under qemu-arm in the sandbox) or --board (on the emulated "
            "ARM board)";
    return false;
  }
  if (options.place != Place::Sandbox && !arm) {
    error = path + " is " + facts.architecture + ", not an ARM 32-bit program; " +
            (options.place == Place::Arm ? "--arm" : "--board") +
            " runs the device's program (preset arm-gnueabi-static)";
    return false;
  }
  if (options.place != Place::Sandbox && !facts.statically) {
    error = path + " is linked dynamically; " +
            (options.place == Place::Arm ? "--arm" : "--board") +
            " runs a static ARM program (preset arm-gnueabi-static)";
    return false;
  }
  return true;
}

// The class the signature check requires: --device-class, else, when keys
// are given, a signing build's own (what the device compares); and a
// warning when --device-class is not the signing build's.
struct SignatureCheckClass {
  std::optional<std::string> name;
  bool fromProgram = false;
  std::string mismatch;
};

SignatureCheckClass ChooseDeviceClass(const RehearsalOptions& options, const ProgramFacts& facts) {
  SignatureCheckClass chosen;
  const std::optional<std::string> own =
      facts.signingBuild ? facts.deviceClass : std::optional<std::string>();
  if (options.deviceClass) {
    chosen.name = options.deviceClass;
    if (own && *own != *options.deviceClass) {
      chosen.mismatch = "--device-class " + *options.deviceClass +
                        ": the program is a signing build for device class " + *own +
                        " and refuses packages for another";
    }
  } else if (!options.publicKeys.empty() && own) {
    chosen.name = own;
    chosen.fromProgram = true;
  }
  return chosen;
}

// The verify command line the check stands for.
std::string VerifyCommand(const RehearsalOptions& options, const SignatureCheckClass& checkClass,
                          std::optional<uint32_t> minimum) {
  std::string command = "upgrade-package verify";
  for (const std::string& path : options.publicKeys) command += " --public-key " + path;
  if (minimum) command += " --min-security-version " + std::to_string(*minimum);
  if (checkClass.name) command += " --device-class " + *checkClass.name;
  return command;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// The power-cut campaign: its set-up, its table and its last line. 0 when
// every property held at every cut, 1 otherwise.
int RunCampaign(const RehearsalOptions& options, const std::string& package,
                const std::string& packageDescription, ScratchDirectory& scratch,
                std::vector<std::string> setup, const std::vector<std::string>& warnings) {
  CampaignSettings settings;
  settings.options = options;
  settings.parts = BoardPartsOf(options);
  settings.upgraderPath = options.upgraderPath;
  settings.package = package;
  settings.cuts = options.powerCuts;
  settings.at = options.powerCutAt;
  settings.jobs =
      options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  if (!options.checkScript.empty() &&
      !upgrader::utils::ReadFileBytes(options.checkScript, settings.check)) {
    return Fail("cannot read the check script " + options.checkScript);
  }
  settings.work = scratch.Path() + "/campaign";
  if (::mkdir(settings.work.c_str(), 0700) != 0) return Fail("cannot create " + settings.work);
  std::string release;
  std::string error;
  ReadBoardRelease(settings.parts, release, error);
  std::cout << "Rehearsal: power cuts on the emulated ARM board\n";
  setup.push_back("board       qemu-system-arm -M raspi0 (ARM1176), Linux " + release +
                  ", \"/\" on its SD card (ext4), cut by the power-cut plugin");
  setup.push_back("package     /tmp/ramdisk/" + options.packageName + ": " + packageDescription);
  setup.push_back("check       " + (options.checkScript.empty()
                                        ? std::string("none (the program's own properties)")
                                        : options.checkScript));
  setup.insert(setup.end(), warnings.begin(), warnings.end());
  for (const std::string& line : setup) std::cout << "  " << line << "\n";
  std::cout << "\n";
  CampaignSummary summary;
  const bool ran = RunPowerCutCampaign(settings, std::cout, summary, error);
  ::nftw(settings.work.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  if (!ran) return Fail(error);
  return summary.passed ? cli::kExitSuccess : cli::kExitFailure;
}

// Where the program keeps its stored floor when its note does not say.
constexpr char kDefaultFloorPath[] = "/etc/upgrade_security_version";

// The files the program keeps, from its build note: the stored floor (also
// when only --stored-security-version places one) and the outcome record,
// with their set-up lines.
std::vector<KeptFile> KeptFiles(const RehearsalOptions& options, const ProgramFacts& facts,
                                std::vector<std::string>& lines) {
  std::vector<KeptFile> kept;
  const bool readsFloor =
      facts.signingBuild && facts.securityVersionFile && !facts.securityVersionFile->empty();
  if (readsFloor || options.storedFloorText) {
    KeptFile floor{"stored floor", readsFloor ? *facts.securityVersionFile : kDefaultFloorPath,
                   options.storedFloorText, false};
    lines.push_back("floor       " + floor.path + ": " +
                    (floor.before ? QuotedBytes(*floor.before) : std::string("none stored")) +
                    (readsFloor ? "" : " (the program keeps no stored floor: it never reads it)"));
    kept.push_back(floor);
  }
  if (facts.outcomeFile) {
    kept.push_back({"outcome record", *facts.outcomeFile, std::nullopt, true});
    lines.push_back("record      " + *facts.outcomeFile + ": none before the run");
  }
  return kept;
}

}  // namespace

int RunRehearse(const std::vector<std::string>& arguments) {
  RehearsalOptions options;
  std::string error;
  if (!ParseRehearsalOptions(arguments, options, error)) {
    std::cerr << "rehearse: " << error << " (see rehearse --help)" << std::endl;
    return cli::kExitUsage;
  }
  if (options.help) {
    std::cout << RehearseHelp();
    return cli::kExitSuccess;
  }
  if (options.upgraderPath.empty()) {
    options.upgraderPath = options.place == Place::Sandbox
                               ? QV_DEFAULT_UPGRADER
                               : BoardPartsOf(options).DefaultUpgrader();
  }
  if (::access(options.upgraderPath.c_str(), X_OK) != 0) {
    return Fail("no upgrader program at \"" + options.upgraderPath + "\" (build it" +
                (options.place == Place::Sandbox ? "" : ": scripts/rehearse --board builds it") +
                ", or name it with --upgrader)");
  }
  std::string programLine;
  ProgramFacts facts;
  if (!DescribeUpgrader(options, options.upgraderPath, programLine, facts, error)) {
    return Fail(error);
  }

  TrustedKeyFiles trusted;
  const CheckMinimum minimum = ChooseMinimum(options, facts, StoredFloorOnDevice(options, facts));
  if (!options.publicKeys.empty() &&
      !ReadTrustedKeyFiles(options.publicKeys, minimum.value, trusted, error)) {
    return Fail(error);
  }
  const SignatureCheckClass checkClass = ChooseDeviceClass(options, facts);
  if (checkClass.name) {
    qv::upgradeFile::DeviceClass field{};
    if (!qv::upgradeFile::MakeDeviceClass(*checkClass.name, field)) {
      return Fail(options.upgraderPath + ": the build note's device class \"" + *checkClass.name +
                  "\" is not a device class: " + qv::upgradeFile::kDeviceClassRule);
    }
    trusted.deviceClass = field;
  }
  std::string package;
  std::string packageDescription;
  if (!PreparePackage(options, package, packageDescription, error)) return Fail(error);
  ScratchDirectory scratch;
  if (!scratch.Create(error)) return Fail(error);

  Rehearsal rehearsal;
  rehearsal.setup.push_back(programLine);
  std::vector<std::string> keptLines;
  rehearsal.kept = KeptFiles(options, facts, keptLines);
  rehearsal.causes.packageProblems = PackageProblems(package);
  rehearsal.causes.packageName = PackageNameWarning(options.packageName);
  std::vector<std::string> payloads;
  if (options.place != Place::Board && InnerPayloads(package, payloads) && payloads.size() > 2 &&
      IsArmProgram(payloads[2])) {
    const std::string text =
        "the validator is an ARM program, which the sandbox cannot run; rehearse on the "
        "emulated ARM board with --board to see it run";
    std::cerr << "rehearse: warning: " << text << std::endl;
    rehearsal.causes.packageProblems.push_back(text);
  }
  std::vector<std::string> warnings;
  for (const std::string& problem : rehearsal.causes.packageProblems) {
    warnings.push_back("warning     " + problem);
  }
  if (!rehearsal.causes.packageName.empty()) {
    std::cerr << "rehearse: warning: --package-name " << options.packageName << ": "
              << rehearsal.causes.packageName << std::endl;
    warnings.push_back("warning     " + rehearsal.causes.packageName);
  }
  if (!checkClass.mismatch.empty()) {
    std::cerr << "rehearse: warning: " << checkClass.mismatch << std::endl;
    warnings.push_back("warning     " + checkClass.mismatch);
  }
  if (!minimum.mismatch.empty()) {
    std::cerr << "rehearse: warning: " << minimum.mismatch << std::endl;
    warnings.push_back("warning     " + minimum.mismatch);
  }
  // The pre-check's lines, completed once the device has had its say.
  std::string verdict;
  std::string verdictLead;
  if (!options.publicKeys.empty() || options.deviceClass) {
    const std::string packageCopy = scratch.File("package");
    if (!upgrader::utils::WriteFileBytes(packageCopy, package)) {
      return Fail("cannot write " + packageCopy);
    }
    verdict = CheckPackageSignature(packageCopy, trusted);
    std::string from;
    if (checkClass.fromProgram && minimum.fromProgram) {
      from = " (the device class and the minimum security version are the program's own)";
    } else if (checkClass.fromProgram) {
      from = " (the device class is the program's own)";
    } else if (minimum.fromProgram) {
      from = " (the minimum security version is the program's own)";
    }
    verdictLead = "signature   as \"" + VerifyCommand(options, checkClass, minimum.value) +
                  "\" checks it" + from + ": ";
  }
  const auto addVerdict = [&](Rehearsal& told) {
    if (verdictLead.empty()) return;
    const std::string shown = ReconciledVerdict(verdict, told.run);
    told.setup.push_back(verdictLead + shown);
    told.findings.insert(told.findings.begin(), "signature (upgrade-package verify): " + shown);
  };

  if (options.place == Place::Board && (options.powerCuts > 0 || options.powerCutAt)) {
    return RunCampaign(options, package, packageDescription, scratch, rehearsal.setup, warnings);
  }
  if (options.place == Place::Board) {
    BoardRun board;
    if (!RunOnBoard(options, options.upgraderPath, package, packageDescription, rehearsal.kept,
                    scratch, board, error)) {
      return Fail(error);
    }
    rehearsal.where = "the emulated ARM board";
    rehearsal.setup.insert(rehearsal.setup.end(), board.setup.begin(), board.setup.end());
    rehearsal.setup.insert(rehearsal.setup.end(), keptLines.begin(), keptLines.end());
    rehearsal.setup.insert(rehearsal.setup.end(), warnings.begin(), warnings.end());
    rehearsal.run = std::move(board.run);
    rehearsal.afterExit = std::move(board.afterExit);
    rehearsal.console = std::move(board.console);
    addVerdict(rehearsal);
    rehearsal.findings.insert(rehearsal.findings.end(), board.findings.begin(),
                              board.findings.end());
    for (const std::string& finding : CheckValidatorOnDeviceCore(package, scratch)) {
      rehearsal.findings.push_back(finding);
    }
    WriteReport(std::cout, rehearsal);
    return OutcomeStatus(options, rehearsal.run, board.reset);
  }

  DeviceSetup setup = BuildDevice(options, package, packageDescription);
  for (const KeptFile& file : rehearsal.kept) {
    if (file.before) {
      setup.layout.entries.push_back(qv::sandbox::DeviceEntry::File(file.path, *file.before));
    }
  }
  rehearsal.where = options.place == Place::Arm
                        ? "a sandboxed device, under qemu-arm (ARM926, Linux 2.6.35)"
                        : "a sandboxed device";
  rehearsal.setup.insert(rehearsal.setup.end(), setup.description.begin(), setup.description.end());
  rehearsal.setup.insert(rehearsal.setup.end(), keptLines.begin(), keptLines.end());
  rehearsal.setup.insert(rehearsal.setup.end(), warnings.begin(), warnings.end());

  // The same device once without the upgrader, for the state it starts in.
  qv::sandbox::RunResult before;
  if (!qv::sandbox::RunFunction(
          setup.layout, [] { return 0; }, before, error)) {
    return Fail("the sandboxed device could not be set up: " + error);
  }

  std::vector<std::string> upgraderArguments;
  if (options.withFeeder) upgraderArguments.push_back(kFeederPath);
  qv::sandbox::ProgramRun program =
      qv::sandbox::UpgraderRun({options.upgraderPath, ""}, upgraderArguments);
  if (options.place == Place::Arm && !UseArmEmulator(program, error)) return Fail(error);
  qv::sandbox::RunResult run;
  if (!qv::sandbox::RunProgram(setup.layout, program, run, error)) {
    return Fail("the sandboxed device could not be set up: " + error);
  }
  AddInstalledProgram(program, options.freeSpaceBytes.has_value(), run, before);
  if (options.place == Place::Arm) {
    for (const std::string& finding : SyscallFindings(run, "the upgrader")) {
      rehearsal.findings.push_back(finding);
    }
  }
  if (run.exited)
    rehearsal.afterExit.push_back("(the device would now be reset by its hardware watchdog)");
  rehearsal.run = std::move(run);
  rehearsal.before = std::move(before);
  // The signature lines come after the device's set-up, as before the run.
  addVerdict(rehearsal);
  WriteReport(std::cout, rehearsal);
  return OutcomeStatus(options, rehearsal.run, false);
}

}  // namespace qv::tools::rehearse
