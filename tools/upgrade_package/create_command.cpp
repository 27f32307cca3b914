// upgrade-package create: writes a package from inner files and header
// field options.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <type_traits>

#include "cli/command_line.h"
#include "cli/option_table.h"
#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "package/package_format.h"
#include "package/package_writer.h"
#include "tools/common/device_checks.h"
#include "tools/common/progress_line.h"
#include "tools/upgrade_package/block_signing.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/inner_file_roles.h"
#include "tools/upgrade_package/output_path.h"
#include "tools/upgrade_package/pkcs11_uri.h"
#include "tools/upgrade_package/signing_options.h"
#include "tools/upgrade_package/staging_directory.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

namespace format = qv::upgradeFile::format;

constexpr const char* kCreateHelp =
    R"(Usage: upgrade-package create [OPTION]... --validator FILE --kernel FILE --database FILE OUTPUT
       upgrade-package create [OPTION]... OUTPUT FILE...

Writes an upgrade package to OUTPUT. The device runs inner file 2 as its
validator on inner file 3 (the kernel image) and inner file 4 (the
file-system database); positions 0 and 1 it does not use.

By role (the first form): --validator, --kernel and --database give
positions 2, 3 and 4; positions 0 and 1 are empty unless --position0 and
--position1 give them; each --extra FILE follows, at 5 and on. By position
(the second form): each FILE is an inner file, in the order given, the
first at position 0, so the validator is the third FILE.

Inner files:
  --validator FILE     position 2, the program the device runs
  --kernel FILE        position 3, the kernel image
  --database FILE      position 4, the file-system database
  --position0 FILE     position 0 (empty when not given)
  --position1 FILE     position 1 (empty when not given)
  --extra FILE         the next position from 5 on; may be repeated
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
4 KiB pages); the validator is a program it can run: a script whose "#!"
line names /bin/sh, /bin/ash, /bin/busybox or /usr/bin/env sh (or ash), with
no carriage return, or an ELF executable for 32-bit ARM, EABI, soft float,
for ARMv5TE and no FPU. What falls short is an error and nothing is
written, unless --allow-uninstallable makes it a warning. Warnings (what may
still go wrong on a device) never stop create: among them positions 2, 3
and 4 over 26214400 bytes together, which the device guarantees free on /
for their extraction (it may have more).

Signing:
  --key KEY                 sign with the private key KEY (PEM, - for
                            standard input), or the key in a token a
                            PKCS#11 URI names; up to 4
  --pkcs11-module PATH      the PKCS#11 module of a token's key (else
                            UPGRADE_PACKAGE_PKCS11_MODULE)
  --passin SOURCE           an encrypted key's passphrase or a token's
                            PIN: pass:TEXT, env:VAR, file:PATH, fd:N or
                            stdin
  --security-version V      the signature block's security version; needed
                            with --key (it is never 0 by default)
  --device-class NAME       the device class the package is for (1 to 32 of
                            A-Z a-z 0-9 . _ -); needed with --key
With --key the package gets a signature block, as "sign" makes it (see
"sign --help" for keys in tokens).

The package is written into a temporary directory beside OUTPUT and renamed
into place when complete: a failed or interrupted run leaves nothing behind.
An existing OUTPUT is kept unless --force is given, and --force replaces
only an upgrade package: never a file that is not one (an input named first
by mistake), one of the inputs, a symbolic link or a directory.

Options:
  --force                  replace an existing package at OUTPUT
  --allow-uninstallable    write a package the device could not install,
                           with warnings
  --strict                 refuse a package the device could not install
                           (the default; kept for old scripts)
  -h, --help               show this help
)";

// The inner files create names by option: the unused positions 0 and 1,
// then the roles.
std::vector<InnerFileRole> FixedPositionOptions() {
  std::vector<InnerFileRole> options = {{"position0", 0}, {"position1", 1}};
  options.insert(options.end(), std::begin(kInnerFileRoles), std::end(kInnerFileRoles));
  return options;
}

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

// The inner files as the role options name them, in the order given.
struct RoleFiles {
  std::vector<std::string> byRole = std::vector<std::string>(kDeviceInnerFiles);
  std::vector<bool> given = std::vector<bool>(kDeviceInnerFiles, false);
  std::vector<std::string> extras;
  bool roleForm = false;
};

// --position0 ... --database FILE (each once) and --extra FILE (repeated).
std::vector<cli::Option> RoleOptionTable(RoleFiles& roles) {
  std::vector<cli::Option> table;
  for (const InnerFileRole& option : FixedPositionOptions()) {
    table.push_back(cli::Once(option.name,
                              [&roles, name = std::string(option.name), position = option.position](
                                  const std::string& value, std::string& error) {
                                roles.roleForm = true;
                                if (value.empty()) {
                                  error = "--" + name + ": FILE is empty";
                                  return false;
                                }
                                roles.given[position] = true;
                                roles.byRole[position] = value;
                                return true;
                              }));
  }
  table.push_back({"extra", true, 0, [&roles](const std::string& value, std::string& error) {
                     roles.roleForm = true;
                     if (value.empty()) {
                       error = "--extra: FILE is empty";
                       return false;
                     }
                     roles.extras.push_back(value);
                     return true;
                   }});
  return table;
}

// The inner files' paths in position order, "" for an empty one, from the
// role options or the positional FILEs, and OUTPUT. False with `error` set
// (a usage error) otherwise.
bool InnerFilePaths(const RoleFiles& roles, const std::vector<std::string>& positionals,
                    std::string& output, std::vector<std::string>& paths, std::string& error) {
  const bool roleForm = roles.roleForm;
  const std::vector<bool>& given = roles.given;
  if (!roleForm) {
    if (positionals.size() < 2) {
      error = positionals.empty() ? "missing OUTPUT and FILE (or --validator, --kernel and "
                                    "--database)"
                                  : "missing FILE: a package holds at least one inner file";
      return false;
    }
    output = positionals.front();
    paths.assign(positionals.begin() + 1, positionals.end());
    for (const std::string& path : paths) {
      if (path.empty()) {
        error = "FILE is empty";
        return false;
      }
    }
    return true;
  }
  std::vector<std::string> missing;
  for (const InnerFileRole& role : kInnerFileRoles) {
    if (!given[role.position]) missing.push_back(std::string("--") + role.name);
  }
  if (!missing.empty()) {
    error = "missing ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      error += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    }
    error += " (--validator, --kernel and --database give positions 2, 3 and 4)";
    return false;
  }
  if (positionals.size() != 1) {
    error = positionals.empty() ? "missing OUTPUT"
                                : "with --validator, --kernel and --database, give OUTPUT alone "
                                  "(FILE arguments are the other form), not " +
                                      std::to_string(positionals.size()) + " arguments";
    return false;
  }
  output = positionals.front();
  paths = roles.byRole;
  paths.insert(paths.end(), roles.extras.begin(), roles.extras.end());
  return true;
}

// Whether the regular file at `path` begins with the package's identity bytes.
bool IsUpgradePackage(const std::string& path) {
  const qv::upgrader::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  unsigned char head[sizeof format::kOuterIdentity] = {};
  return fd.Valid() && qv::upgrader::utils::ReadExactlyAt(fd.Get(), head, sizeof head, 0) &&
         std::equal(head, head + sizeof head, format::kOuterIdentity);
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

// The outer header's texts, each given at most once: a field given twice
// is more likely a mistake than an intent to override.
std::vector<cli::Option> OuterTextOptions(qv::upgradeFile::PackageFields& fields) {
  std::vector<cli::Option> table;
  for (const TextOption& option : kOuterTextOptions) {
    table.push_back(
        cli::Once(option.name, [&fields, option](const std::string& value, std::string& error) {
          if (!CheckTextWidth(option.name, value, option.width, error)) return false;
          fields.*option.field = value;
          return true;
        }));
  }
  return table;
}

// Sets the field an inner-header option names, of the inner file its POS
// names.
using InnerFieldSetter =
    std::function<bool(const std::string& name, const std::string& value,
                       qv::upgradeFile::InnerFileSource& file, std::string& error)>;

// An inner header's field, "POS=VALUE", given at most once for each
// position; `innerFiles` must hold the inner files when the option acts.
cli::Option InnerFieldOption(const std::string& name, InnerFieldSetter set,
                             std::vector<qv::upgradeFile::InnerFileSource>& innerFiles,
                             std::set<std::string>& seen) {
  return {name, true, 0,
          [&seen, &innerFiles, name, set](const std::string& argument, std::string& error) {
            std::size_t position = 0;
            std::string value;
            if (!SplitPositionValue(name, argument, innerFiles.size(), position, value, error)) {
              return false;
            }
            if (!seen.insert(name + "@" + std::to_string(position)).second) {
              error = cli::GivenTwice("--" + name + " for position " + std::to_string(position));
              return false;
            }
            return set(name, value, innerFiles[position], error);
          }};
}

InnerFieldSetter InnerNumber(uint32_t qv::upgradeFile::InnerFileSource::*field) {
  return [field](const std::string& name, const std::string& value,
                 qv::upgradeFile::InnerFileSource& file, std::string& error) {
    uint64_t parsed = 0;
    if (!ParseFieldNumber(name, value, UINT32_MAX, parsed, error)) return false;
    file.*field = static_cast<uint32_t>(parsed);
    return true;
  };
}

// The header fields' options, acting on `fields` and `innerFiles`;
// `seenInner` records the inner fields given.
std::vector<cli::Option> FieldOptionTable(qv::upgradeFile::PackageFields& fields,
                                          std::vector<qv::upgradeFile::InnerFileSource>& innerFiles,
                                          std::set<std::string>& seenInner) {
  using qv::upgradeFile::InnerFileSource;
  const auto innerText = [](const std::string& name, const std::string& value,
                            InnerFileSource& file, std::string& error) {
    if (!CheckTextWidth(name, value, format::kInnerTextASize, error)) return false;
    file.textA = value;
    return true;
  };
  std::vector<cli::Option> table = {
      cli::Once(cli::Number("short-number", UINT16_MAX, cli::StoreIn(fields.shortNumber))),
      cli::Once(cli::Number("number-a", UINT32_MAX, cli::StoreIn(fields.numberA))),
      cli::Once(cli::Number("number-b", UINT32_MAX, cli::StoreIn(fields.numberB))),
      InnerFieldOption("inner-number-a", InnerNumber(&InnerFileSource::numberA), innerFiles,
                       seenInner),
      InnerFieldOption("inner-number-b", InnerNumber(&InnerFileSource::numberB), innerFiles,
                       seenInner),
      InnerFieldOption("inner-text-a", innerText, innerFiles, seenInner),
  };
  for (cli::Option& option : OuterTextOptions(fields)) table.push_back(std::move(option));
  return table;
}

// Checks that every input is a regular file and asks the writer whether the
// package they make keeps to the format's limits (32-bit sizes and offsets,
// every inner file within the device's reach). True with `inputSizes` and
// `packageLength` set; false with `error` naming the file otherwise.
bool CheckInputs(const std::vector<std::string>& paths, std::vector<uint64_t>& inputSizes,
                 uint64_t& packageLength, std::string& error) {
  std::vector<uint64_t> sizes;
  for (const std::string& path : paths) {
    if (path.empty()) {  // a position the role form leaves empty
      sizes.push_back(0);
      continue;
    }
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
  const std::string path = paths[check.position].empty() ? "(empty)" : paths[check.position];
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

// What the device needs of the package the inputs make.
bool InputDeviceFindings(const std::vector<std::string>& inputs, const std::vector<uint64_t>& sizes,
                         DeviceFindings& findings, std::string& error) {
  if (inputs.size() <= kValidatorPosition) return CheckDeviceNeeds(sizes, {}, findings, error);
  return CheckDeviceNeeds(
      sizes, FilePayloadReader(inputs[kValidatorPosition], 0, sizes[kValidatorPosition]), findings,
      error);
}

// What create was asked for. The options act on it while they are parsed
// and applied, so it stays where it is.
struct CreateRequest {
  bool help = false;
  bool force = false;
  bool strict = false;
  bool allowUninstallable = false;
  RoleFiles roles;
  qv::upgradeFile::PackageFields fields;
  std::vector<qv::upgradeFile::InnerFileSource> innerFiles;
  std::set<std::string> innerFieldsGiven;  // "NAME@POS"
  SigningOptions signing;
  // Checked in this order, whatever the order on the command line: the
  // inner files, the fields (which number them), then the signing options.
  cli::DeferredOptions fieldOptions;
  cli::DeferredOptions signingOptions;
  cli::ParsedOptions parsed;
  std::string output;
  std::vector<std::string> inputs;  // in position order, "" for an empty one

  CreateRequest() = default;
  CreateRequest(const CreateRequest&) = delete;
  CreateRequest& operator=(const CreateRequest&) = delete;
};

std::vector<cli::Option> CreateOptionTable(CreateRequest& request) {
  std::vector<cli::Option> table = {
      cli::Flag("help", request.help, 'h'),
      cli::Flag("force", request.force),
      cli::Flag("strict", request.strict),
      cli::Flag("allow-uninstallable", request.allowUninstallable),
  };
  for (cli::Option& option : RoleOptionTable(request.roles)) table.push_back(std::move(option));
  for (const cli::Option& option :
       FieldOptionTable(request.fields, request.innerFiles, request.innerFieldsGiven)) {
    table.push_back(request.fieldOptions.Defer(option));
  }
  for (const cli::Option& option : SigningOptionTable(request.signing, true)) {
    table.push_back(request.signingOptions.Defer(option));
  }
  return table;
}

// The checks of the command line that follow its parse, in the order of
// CreateRequest's deferred options. False with `error` set: a usage error.
bool CheckCreateRequest(CreateRequest& request, std::string& error) {
  if (!InnerFilePaths(request.roles, request.parsed.positionals, request.output, request.inputs,
                      error)) {
    return false;
  }
  for (const std::string& input : request.inputs) {
    request.innerFiles.push_back(input.empty() ? qv::upgradeFile::InnerFileSource::FromBytes("")
                                               : qv::upgradeFile::InnerFileSource::FromFile(input));
  }
  if (!request.fieldOptions.Apply(error)) return false;
  if (request.output.empty()) {
    error = "OUTPUT is empty";
    return false;
  }
  const cli::OptionRelation modes = cli::Excludes(
      "allow-uninstallable", "strict", cli::ContradictionText("allow-uninstallable", "strict"));
  return cli::CheckRelations({modes}, request.parsed.given, error) &&
         request.signingOptions.Apply(error) &&
         CheckNewBlockOptions(request.signing, request.parsed.given, error);
}

// The files create reads, which OUTPUT must not be written over: the inner
// files and the signing keys' files.
std::vector<std::string> FilesRead(const CreateRequest& request) {
  std::vector<std::string> files;
  for (const std::string& input : request.inputs) {
    if (!input.empty()) files.push_back(input);
  }
  for (const std::string& key : request.signing.keyPaths) {
    if (!IsPkcs11Uri(key) && key != "-") files.push_back(key);
  }
  return files;
}

// The checks of the inputs and OUTPUT before anything is written. True
// with `packageLength` and `findings` set; false with `error` set.
bool CheckBeforeWriting(const CreateRequest& request, uint64_t& packageLength,
                        DeviceFindings& findings, std::string& error) {
  const std::string& output = request.output;
  // `create validate.sh zImage fs.db out.pkg`: OUTPUT given last. The first
  // argument is a file that is not a package and the last does not exist.
  struct stat existing {};
  // (With --force the check below says so.)
  if (!request.force && !request.roles.roleForm && ::stat(output.c_str(), &existing) == 0 &&
      !IsUpgradePackage(output) && ::lstat(request.inputs.back().c_str(), &existing) != 0 &&
      errno == ENOENT) {
    error = output + " exists and is not an upgrade package, and " + request.inputs.back() +
            " does not exist (OUTPUT comes first, or give the inner files with --validator, "
            "--kernel and --database)";
    return false;
  }
  std::vector<uint64_t> sizes;
  if (!CheckInputs(request.inputs, sizes, packageLength, error) ||
      !CheckOutputPath(output, request.force, FilesRead(request), error) ||
      !InputDeviceFindings(request.inputs, sizes, findings, error)) {
    return false;
  }
  // `create --force a.pkg fs-validator zImage` and the like: the first
  // argument is an input, not a package to replace.
  if (request.force && ::stat(output.c_str(), &existing) == 0 && !IsUpgradePackage(output)) {
    error = output +
            " exists and is not an upgrade package; --force replaces only packages (OUTPUT "
            "comes first, or give the inner files with --validator, --kernel and --database)";
    return false;
  }
  return true;
}

// Reports what the device would make of the package: its errors (warnings
// with --allow-uninstallable), then its warnings. False when they stop
// create.
bool ReportFindings(const CreateRequest& request, const DeviceFindings& findings) {
  for (const std::string& problem : findings.errors) {
    if (request.allowUninstallable) {
      ReportWarning(request.output + ": " + problem);
    } else {
      ReportError(request.output + ": " + problem);
    }
  }
  for (const std::string& warning : findings.warnings) {
    ReportWarning(request.output + ": " + warning);
  }
  return request.allowUninstallable || findings.errors.empty();
}

// Appends a signature block to the package written at `path`, covering it
// as it was read back from the file. True with `unsignedLength` (the
// package without its block) and `signedWords` (", signed: ..." for the
// summary) set; false with `error` set.
bool SignWrittenPackage(const std::string& path, const SigningOptions& signing,
                        const std::vector<std::unique_ptr<SigningKey>>& keys,
                        uint64_t& unsignedLength, std::string& signedWords, std::string& error) {
  qv::upgradeFile::Sha256Digest digest{};
  if (!HashWrittenPackage(path, unsignedLength, digest, error)) return false;
  qv::upgradeFile::SignatureBlock block;
  if (!SignedBlock(unsignedLength, digest, signing.securityVersion, signing.deviceClass, keys,
                   block, error) ||
      !AppendBlock(path, block, error)) {
    return false;
  }
  signedWords = ", signed: security version " + std::to_string(block.securityVersion) +
                ", device class " + qv::upgradeFile::DeviceClassName(block.deviceClass) + ", " +
                KeyIdList(block);
  return true;
}

// Writes the package (signed when there are `keys`) and renames it to
// OUTPUT. True with `summary` set to what was written ("Wrote ..."); false
// with `error` set, and nothing left behind.
bool WritePackage(const CreateRequest& request,
                  const std::vector<std::unique_ptr<SigningKey>>& keys, uint64_t packageLength,
                  std::string& summary, std::string& error) {
  // The writer renames its own temporary file into place; staging it in a
  // directory of ours as well lets an interrupted run remove every trace.
  StagingDirectory staging;
  if (!staging.Create(request.output, error)) return false;
  qv::upgradeFile::PackageWriter writer;
  bool complete = false;
  {
    const std::string directory = staging.DirectoryPath();
    const ProgressLine progress("create " + request.output, packageLength,
                                [directory] { return BytesInDirectory(directory); });
    complete = writer.Write(staging.FilePath(), request.fields, request.innerFiles);
  }
  if (!complete) {
    error = writer.ErrorMessage();
    return false;
  }
  std::string signedWords;
  uint64_t unsignedLength = 0;
  if (!keys.empty() && !SignWrittenPackage(staging.FilePath(), request.signing, keys,
                                           unsignedLength, signedWords, error)) {
    return false;
  }
  if (!staging.Commit(error, request.force)) return false;
  // What was written, rather than what the inputs measured beforehand.
  struct stat written {};
  if (::stat(request.output.c_str(), &written) == 0) {
    packageLength = static_cast<uint64_t>(written.st_size);
  }
  // A signed package's two lengths, as verify gives them.
  std::string lengthWords = std::to_string(packageLength) + " bytes";
  if (!keys.empty()) {
    lengthWords += " (" + std::to_string(unsignedLength) + " without its signature block)";
  }
  const std::size_t count = request.innerFiles.size();
  summary = "Wrote " + request.output + ": " + std::to_string(count) +
            (count == 1 ? " inner file, " : " inner files, ") + lengthWords + signedWords;
  return true;
}

}  // namespace

int RunCreate(const std::vector<std::string>& arguments) {
  CreateRequest request;
  std::string error;
  if (!cli::ParseOptions(arguments, CreateOptionTable(request), request.parsed, error)) {
    return UsageError("create", error);
  }
  if (request.help) {
    std::cout << kCreateHelp;
    return cli::kExitSuccess;
  }
  if (!CheckCreateRequest(request, error)) return UsageError("create", error);
  std::vector<std::unique_ptr<SigningKey>> keys;
  uint64_t packageLength = 0;
  DeviceFindings findings;
  if (!ReadSigningKeys(request.signing, keys, error) ||
      !CheckBeforeWriting(request, packageLength, findings, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  if (!ReportFindings(request, findings)) return cli::kExitFailure;
  std::string summary;
  if (!WritePackage(request, keys, packageLength, summary, error)) {
    ReportError(request.output + ": " + error);
    return cli::kExitFailure;
  }
  std::cout << summary << std::endl;
  return cli::kExitSuccess;
}

}  // namespace qv::tools
