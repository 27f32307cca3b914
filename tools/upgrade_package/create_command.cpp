// upgrade-package create: writes a package from inner files and header
// field options.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <map>
#include <set>

#include "cli/command_line.h"
#include "fileutil/system_error.h"
#include "package/package_format.h"
#include "package/package_writer.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/device_checks.h"
#include "tools/upgrade_package/output_path.h"
#include "tools/upgrade_package/package_signing.h"
#include "tools/upgrade_package/progress_line.h"
#include "tools/upgrade_package/signing_options.h"
#include "tools/upgrade_package/staging_directory.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

namespace format = qv::upgradeFile::format;

constexpr const char* kCreateHelp = R"(Usage: upgrade-package create [OPTION]... OUTPUT FILE...

Writes an upgrade package to OUTPUT holding each FILE as an inner file, in
the order given: the first FILE is position 0. The device runs position 2 as
its validator on position 3 (the kernel image) and position 4 (the
file-system database).

Outer header fields:
  --short-number N     16-bit number
  --number-a N         32-bit number
  --number-b N         32-bit number
  --text-a TEXT        text of up to 32 bytes
  --text-b TEXT        text of up to 16 bytes
  --text-c TEXT        text of up to 8 bytes
  --text-d TEXT        text of up to 8 bytes
  --text-e TEXT        text of up to 8 bytes
Inner header fields, for the inner file at position POS (counted from 0):
  --inner-number-a POS=N
  --inner-number-b POS=N
  --inner-text-a POS=TEXT   text of up to 32 bytes

A field not given is 0 (numbers) or all NUL bytes (texts). Numbers are
decimal or hexadecimal with 0x. Texts are padded with NUL bytes to their
field's width; a longer text is refused, never cut. The same inputs always
give the same bytes.

Before writing, create checks what the device needs beyond the format: at
least 5 inner files; positions 2, 3 and 4 together fit its 30M RAM disk (in
4 KiB pages); the validator at position 2 is a program it can run (a "#!"
script or an ELF executable for 32-bit ARM). What falls short is a warning
on standard error, or an error with --strict. Positions 2, 3 and 4 over
26214400 bytes together are always a warning only: the device guarantees
that much free on / for their extraction, and may have more.

Signing:
  --key KEY                 sign with the private key KEY (PEM); up to 4
  --security-version V      the signature block's security version (default 0)
With --key the package gets a signature block, as "sign" makes it.

The package is written into a temporary directory beside OUTPUT and renamed
into place when complete: a failed or interrupted run leaves nothing behind.
An existing OUTPUT is kept unless --force is given, and is never replaced
when it is one of the FILEs, a symbolic link or a directory.

Options:
  --force              replace an existing OUTPUT
  --strict             refuse a package the device could not install
  --help               show this help
)";

struct TextOption {
  const char* name;
  std::string qv::upgradeFile::PackageFields::*field;
  unsigned width;
};

const TextOption kOuterTextOptions[] = {
    {"text-a", &qv::upgradeFile::PackageFields::textA, format::kOuterTextASize},
    {"text-b", &qv::upgradeFile::PackageFields::textB, format::kOuterTextBSize},
    {"text-c", &qv::upgradeFile::PackageFields::textC, format::kOuterTextCSize},
    {"text-d", &qv::upgradeFile::PackageFields::textD, format::kOuterTextDSize},
    {"text-e", &qv::upgradeFile::PackageFields::textE, format::kOuterTextESize},
};

std::vector<cli::OptionRule> CreateOptionSpecs() {
  std::vector<cli::OptionRule> rules = {{"help", false},           {"force", false},
                                        {"strict", false},         {"short-number", true},
                                        {"number-a", true},        {"number-b", true},
                                        {"inner-number-a", true},  {"inner-number-b", true},
                                        {"inner-text-a", true},    {"key", true},
                                        {"security-version", true}};
  for (const TextOption& option : kOuterTextOptions) rules.push_back({option.name, true});
  return rules;
}

bool CheckTextWidth(const std::string& optionName, const std::string& text, unsigned width,
                    std::string& error) {
  if (text.size() <= width) return true;
  error = "--" + optionName + ": text of " + std::to_string(text.size()) +
          " bytes does not fit its field of " + std::to_string(width) + " bytes";
  return false;
}

bool ParseFieldNumber(const std::string& optionName, const std::string& text, uint64_t maximum,
                      uint64_t& value, std::string& error) {
  if (cli::ParseUnsigned(text, maximum, value, error)) return true;
  error = "--" + optionName + ": " + error;
  return false;
}

// Splits "POS=VALUE" and checks POS against the number of inner files.
bool SplitPositionValue(const std::string& optionName, const std::string& argument,
                        std::size_t innerFileCount, std::size_t& position, std::string& value,
                        std::string& error) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string::npos) {
    error = "--" + optionName + ": expected POS=VALUE, got \"" + argument + "\"";
    return false;
  }
  uint64_t parsedPosition = 0;
  if (!cli::ParseUnsigned(argument.substr(0, equals), UINT32_MAX, parsedPosition, error)) {
    error = "--" + optionName + ": position " + error;
    return false;
  }
  if (parsedPosition >= innerFileCount) {
    error = "--" + optionName + ": no inner file at position " + std::to_string(parsedPosition) +
            " (" + std::to_string(innerFileCount) + " given, counted from 0)";
    return false;
  }
  position = static_cast<std::size_t>(parsedPosition);
  value = argument.substr(equals + 1);
  return true;
}

// Fills the header fields from the options. False with `error` set on the
// first bad option (a usage error).
bool ApplyFieldOptions(const cli::ParsedCommandLine& commandLine,
                       qv::upgradeFile::PackageFields& fields,
                       std::vector<qv::upgradeFile::InnerFileSource>& innerFiles,
                       std::string& error) {
  std::set<std::string> seen;
  for (const auto& [name, argument] : commandLine.options) {
    // The signing options are taken by ParseSigningOptions.
    if (name == "key" || name == "security-version") continue;
    std::string key = name;
    std::size_t position = 0;
    std::string value = argument;
    const bool perInnerFile = name.rfind("inner-", 0) == 0;
    if (perInnerFile) {
      if (!SplitPositionValue(name, argument, innerFiles.size(), position, value, error)) {
        return false;
      }
      key += "@" + std::to_string(position);
    }
    // A field given twice is more likely a mistake than an intent to override.
    if (!seen.insert(key).second) {
      error = "--" + name + (perInnerFile ? " for position " + std::to_string(position) : "") +
              " given twice";
      return false;
    }

    uint64_t number = 0;
    if (name == "short-number") {
      if (!ParseFieldNumber(name, value, UINT16_MAX, number, error)) return false;
      fields.shortNumber = static_cast<uint16_t>(number);
    } else if (name == "number-a" || name == "number-b") {
      if (!ParseFieldNumber(name, value, UINT32_MAX, number, error)) return false;
      (name == "number-a" ? fields.numberA : fields.numberB) = static_cast<uint32_t>(number);
    } else if (name == "inner-number-a" || name == "inner-number-b") {
      if (!ParseFieldNumber(name, value, UINT32_MAX, number, error)) return false;
      auto& inner = innerFiles[position];
      (name == "inner-number-a" ? inner.numberA : inner.numberB) = static_cast<uint32_t>(number);
    } else if (name == "inner-text-a") {
      if (!CheckTextWidth(name, value, format::kInnerTextASize, error)) return false;
      innerFiles[position].textA = value;
    } else {
      for (const TextOption& option : kOuterTextOptions) {
        if (name != option.name) continue;
        if (!CheckTextWidth(name, value, option.width, error)) return false;
        fields.*option.field = value;
      }
    }
  }
  return true;
}

// Checks that every input is a regular file and asks the writer whether the
// package they make keeps to the format's limits (32-bit sizes and offsets,
// every inner file within the device's reach). True with `inputSizes` and
// `packageLength` set; false with `error` naming the file otherwise.
bool CheckInputs(const std::vector<std::string>& paths, std::vector<uint64_t>& inputSizes,
                 uint64_t& packageLength, std::string& error) {
  std::vector<uint64_t> sizes;
  for (const std::string& path : paths) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      error = qv::upgrader::utils::SystemErrorText("Couldn't open input file ", path, errno);
      return false;
    }
    if (!S_ISREG(status.st_mode)) {
      error = "input file " + path + " is not a regular file";
      return false;
    }
    sizes.push_back(static_cast<uint64_t>(status.st_size));
  }
  qv::upgradeFile::PayloadSizeCheck check;
  if (qv::upgradeFile::CheckPayloadSizes(sizes, check)) {
    packageLength = check.packageLength;
    inputSizes = sizes;
    return true;
  }
  using Problem = qv::upgradeFile::PayloadSizeCheck::Problem;
  const std::string limit = std::to_string(UINT32_MAX);
  const std::string& path = paths[check.position];
  switch (check.problem) {
    case Problem::PayloadTooLarge:
      error = "input file " + path +
              " is too large for a package: " + std::to_string(check.payloadSize) +
              " bytes (an inner file holds at most " + limit + ")";
      break;
    case Problem::PackageTooLong:
      error = "input file " + path + " takes the package to " +
              std::to_string(check.packageLength) + " bytes, past the format's limit of " + limit;
      break;
    case Problem::UnreachableEmpty:
      error = "input file " + path + " (position " + std::to_string(check.position) +
              ") is empty and no non-empty file follows it: the device ends the package at "
              "position " +
              std::to_string(check.lastNonEmpty) + " and would never see it";
      break;
    case Problem::NoInnerFile:
    case Problem::None:
      error = "a package holds at least one inner file";
      break;
  }
  return false;
}

// What keeps the device from installing the package the inputs make.
bool InputDeviceProblems(const std::vector<std::string>& inputs, const std::vector<uint64_t>& sizes,
                         std::vector<std::string>& problems, std::string& error) {
  std::string head;
  if (inputs.size() > kValidatorPosition &&
      !ReadHead(inputs[kValidatorPosition], 0, sizes[kValidatorPosition], head, error)) {
    return false;
  }
  problems = DeviceProblems(sizes, head);
  return true;
}

}  // namespace

int RunCreate(const std::vector<std::string>& arguments) {
  cli::ParsedCommandLine commandLine;
  std::string error;
  if (!cli::ParseCommandLine(arguments, CreateOptionSpecs(), commandLine, error)) {
    return UsageError("create", error);
  }
  if (commandLine.Has("help")) {
    std::cout << kCreateHelp;
    return cli::kExitSuccess;
  }
  if (commandLine.positionals.size() < 2) {
    return UsageError("create", commandLine.positionals.empty()
                                    ? "missing OUTPUT and FILE"
                                    : "missing FILE: a package holds at least one inner file");
  }
  const std::string output = commandLine.positionals.front();
  const std::vector<std::string> inputs(commandLine.positionals.begin() + 1,
                                        commandLine.positionals.end());

  qv::upgradeFile::PackageFields fields;
  std::vector<qv::upgradeFile::InnerFileSource> innerFiles;
  for (const std::string& input : inputs) {
    innerFiles.push_back(qv::upgradeFile::InnerFileSource::FromFile(input));
  }
  if (!ApplyFieldOptions(commandLine, fields, innerFiles, error)) {
    return UsageError("create", error);
  }
  if (output.empty()) return UsageError("create", "OUTPUT is empty");
  const bool force = commandLine.Has("force");
  SigningOptions signing;
  if (!ParseSigningOptions(commandLine, signing, error)) return UsageError("create", error);
  if (signing.securityVersionGiven && signing.keyPaths.empty()) {
    return UsageError("create", "--security-version needs --key");
  }
  std::vector<std::unique_ptr<qv::upgradeFile::Ed25519PrivateKey>> keys;
  if (!ReadSigningKeys(signing.keyPaths, keys, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }

  // The signing keys are read too, and must not be written over either.
  std::vector<std::string> everyInput = inputs;
  everyInput.insert(everyInput.end(), signing.keyPaths.begin(), signing.keyPaths.end());
  uint64_t packageLength = 0;
  std::vector<uint64_t> sizes;
  std::vector<std::string> problems;
  if (!CheckInputs(inputs, sizes, packageLength, error) ||
      !CheckOutputPath(output, force, everyInput, error) ||
      !InputDeviceProblems(inputs, sizes, problems, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  const bool strict = commandLine.Has("strict");
  for (const std::string& problem : problems) {
    if (strict) {
      ReportError(output + ": " + problem);
    } else {
      ReportWarning(output + ": " + problem);
    }
  }
  if (strict && !problems.empty()) return cli::kExitFailure;
  for (const std::string& warning : DeviceWarnings(sizes)) ReportWarning(output + ": " + warning);
  // The writer renames its own temporary file into place; staging it in a
  // directory of ours as well lets an interrupted run remove every trace.
  StagingDirectory staging;
  if (!staging.Create(output, error)) {
    ReportError(output + ": " + error);
    return cli::kExitFailure;
  }
  qv::upgradeFile::PackageWriter writer;
  bool complete = false;
  {
    const std::string directory = staging.DirectoryPath();
    const ProgressLine progress("create " + output, packageLength,
                                [directory] { return BytesInDirectory(directory); });
    complete = writer.Write(staging.FilePath(), fields, innerFiles);
  }
  if (!complete) {
    ReportError(output + ": " + writer.ErrorMessage());
    return cli::kExitFailure;
  }
  std::string signedWords;
  if (!keys.empty()) {
    // The block covers the package as written, read back the device's way.
    PackageSignatureState state;
    if (!ReadPackageSignatureState(staging.FilePath(), true, state, error)) {
      ReportError(output + ": " + error);
      return cli::kExitFailure;
    }
    const qv::upgradeFile::SignatureBlock block =
        SignedBlock(state.packageEnd, state.digest, signing.securityVersion, keys);
    if (!AppendBlock(staging.FilePath(), block, error)) {
      ReportError(output + ": " + error);
      return cli::kExitFailure;
    }
    signedWords = ", signed: security version " + std::to_string(block.securityVersion) + ", " +
                  KeyIdList(block);
  }
  if (!staging.Commit(error, force)) {
    ReportError(output + ": " + error);
    return cli::kExitFailure;
  }
  // What was written, rather than what the inputs measured beforehand.
  struct stat written {};
  if (::stat(output.c_str(), &written) == 0) packageLength = static_cast<uint64_t>(written.st_size);
  std::cout << "Wrote " << output << ": " << innerFiles.size()
            << (innerFiles.size() == 1 ? " inner file, " : " inner files, ") << packageLength
            << " bytes" << signedWords << std::endl;
  return cli::kExitSuccess;
}

}  // namespace qv::tools
