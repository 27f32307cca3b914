#include "tools/rehearse/rehearsal_preparation.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "cli/command_line.h"
#include "fileutil/descriptor_io.h"
#include "package/signature_block.h"
#include "sandbox/byte_text.h"
#include "tools/common/package_file.h"
#include "tools/common/program_facts.h"
#include "tools/rehearse/board_rehearsal.h"
#include "tools/rehearse/demo_package.h"
#include "tools/rehearse/package_problems.h"
#include "tools/rehearse/signature_precheck.h"

#ifndef QV_DEFAULT_UPGRADER
#define QV_DEFAULT_UPGRADER ""
#endif

namespace qv::tools::rehearse {

namespace {

using qv::sandbox::ByteText;

// Sets `error` to `message`, for a rehearsal that cannot run.
bool Refuse(const std::string& message, std::string& error) {
  error = message;
  return false;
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

// The set-up's warning lines: the package's problems, then the package
// name's, the device class's and the minimum's, each of the last three
// also said on standard error.
void NoteWarnings(const RehearsalOptions& options, const std::string& classMismatch,
                  const std::string& minimumMismatch, const OutcomeCauses& causes,
                  std::vector<std::string>& warnings) {
  for (const std::string& problem : causes.packageProblems) {
    warnings.push_back("warning     " + problem);
  }
  if (!causes.packageName.empty()) {
    std::cerr << "rehearse: warning: --package-name " << options.packageName << ": "
              << causes.packageName << std::endl;
    warnings.push_back("warning     " + causes.packageName);
  }
  if (!classMismatch.empty()) {
    std::cerr << "rehearse: warning: " << classMismatch << std::endl;
    warnings.push_back("warning     " + classMismatch);
  }
  if (!minimumMismatch.empty()) {
    std::cerr << "rehearse: warning: " << minimumMismatch << std::endl;
    warnings.push_back("warning     " + minimumMismatch);
  }
}

// The signature pre-check on a copy of the package, and the line that
// says what it stands for.
bool PreCheckSignature(const RehearsalOptions& options, const std::string& package,
                       const TrustedKeyFiles& trusted, const SignatureCheckClass& checkClass,
                       const CheckMinimum& minimum, ScratchDirectory& scratch,
                       SignatureVerdict& signature, std::string& error) {
  const std::string packageCopy = scratch.File("package");
  if (!upgrader::utils::WriteFileBytes(packageCopy, package)) {
    return Refuse("cannot write " + packageCopy, error);
  }
  signature.verdict = CheckPackageSignature(packageCopy, trusted);
  std::string from;
  if (checkClass.fromProgram && minimum.fromProgram) {
    from = " (the device class and the minimum security version are the program's own)";
  } else if (checkClass.fromProgram) {
    from = " (the device class is the program's own)";
  } else if (minimum.fromProgram) {
    from = " (the minimum security version is the program's own)";
  }
  signature.lead = "signature   as \"" + VerifyCommand(options, checkClass, minimum.value) +
                   "\" checks it" + from + ": ";
  return true;
}

}  // namespace

bool PrepareRehearsal(const RehearsalOptions& given, ScratchDirectory& scratch,
                      RehearsalInputs& inputs, std::string& error) {
  inputs.options = given;
  RehearsalOptions& options = inputs.options;
  if (options.upgraderPath.empty()) {
    options.upgraderPath = options.place == Place::Sandbox
                               ? QV_DEFAULT_UPGRADER
                               : BoardPartsOf(options).DefaultUpgrader();
  }
  if (::access(options.upgraderPath.c_str(), X_OK) != 0) {
    return Refuse(
        "no upgrader program at \"" + options.upgraderPath + "\" (build it" +
            (options.place == Place::Sandbox ? "" : ": scripts/rehearse --board builds it") +
            ", or name it with --upgrader)",
        error);
  }
  std::string programLine;
  ProgramFacts facts;
  if (!DescribeUpgrader(options, options.upgraderPath, programLine, facts, error)) {
    return false;
  }

  TrustedKeyFiles trusted;
  const CheckMinimum minimum = ChooseMinimum(options, facts, StoredFloorOnDevice(options, facts));
  if (!options.publicKeys.empty() &&
      !ReadTrustedKeyFiles(options.publicKeys, minimum.value, trusted, error)) {
    return false;
  }
  const SignatureCheckClass checkClass = ChooseDeviceClass(options, facts);
  if (checkClass.name) {
    qv::upgradeFile::DeviceClass field{};
    if (!qv::upgradeFile::MakeDeviceClass(*checkClass.name, field)) {
      return Refuse(options.upgraderPath + ": the build note's device class \"" + *checkClass.name +
                        "\" is not a device class: " + qv::upgradeFile::kDeviceClassRule,
                    error);
    }
    trusted.deviceClass = field;
  }
  std::string& package = inputs.package;
  if (!PreparePackage(options, package, inputs.packageDescription, error)) return false;
  if (!scratch.Create(error)) return false;

  Rehearsal& rehearsal = inputs.start;
  rehearsal.setup.push_back(programLine);
  rehearsal.kept = KeptFiles(options, facts, inputs.keptLines);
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
  NoteWarnings(options, checkClass.mismatch, minimum.mismatch, rehearsal.causes, inputs.warnings);
  // The pre-check's lines, completed once the device has had its say.
  if (options.publicKeys.empty() && !options.deviceClass) return true;
  return PreCheckSignature(options, package, trusted, checkClass, minimum, scratch,
                           inputs.signature, error);
}

}  // namespace qv::tools::rehearse
