/*
 * Collects signing options from the command line into a SigningOptions, then settles which
 * security version and device class a signature block gets. The option table writes each parsed
 * value through references while the command line is read, and the checks afterwards judge the
 * combination of options as a whole. The Choose functions need those filled options: a given value
 * wins, and otherwise the block held in the package state supplies one. They report failure only
 * as false, and the two error builders at the end word that case.
 */
#include "tools/upgrade_package/signing_options.h"

#include <algorithm>

#include "package/signature_format.h"
#include "tools/common/package_signing.h"
#include "tools/upgrade_package/passphrase_source.h"
#include "tools/upgrade_package/signature_report.h"

namespace qv::tools {

// The returned option keeps references to both arguments, so they must outlive it. A refused name
// leaves `given` as it was.
cli::Option DeviceClassOption(qv::upgradeFile::DeviceClass& deviceClass, bool& given) {
  return cli::Once("device-class",
                   [&deviceClass, &given](const std::string& value, std::string& error) {
                     if (!qv::upgradeFile::MakeDeviceClass(value, deviceClass)) {
                       error = "--device-class: \"" + value +
                               "\" is not a device class: " + qv::upgradeFile::kDeviceClassRule;
                       return false;
                     }
                     given = true;
                     return true;
                   });
}

// The callbacks refer to `options` itself, so it must stay alive and in place for as long as the
// table is used.
std::vector<cli::Option> SigningOptionTable(SigningOptions& options, bool withKeys) {
  std::vector<cli::Option> table = {
      cli::Once("security-version",
                [&options](const std::string& value, std::string& error) {
                  uint64_t version = 0;
                  if (!cli::ParseUnsigned(value, UINT32_MAX, version, error)) {
                    error = "--security-version: " + error;
                    return false;
                  }
                  // The UINT32_MAX limit handed to the parser keeps this narrowing from losing
                  // bits. The flag is needed because 0 is also the field's default: without it,
                  // `--security-version 0` would look the same as no option at all.
                  options.securityVersion = static_cast<uint32_t>(version);
                  options.securityVersionGiven = true;
                  return true;
                }),
      DeviceClassOption(options.deviceClass, options.deviceClassGiven),
  };
  if (withKeys) {
    table.push_back(cli::Repeated("key", options.keyPaths));
    table.push_back(
        cli::Once("pkcs11-module", [&options](const std::string& value, std::string& error) {
          // An empty path equals the field's default, so storing it would look the same as leaving
          // the option out.
          if (value.empty()) {
            error = "--pkcs11-module: the module path is empty";
            return false;
          }
          options.pkcs11Module = value;
          return true;
        }));
    table.push_back(cli::Once("passin", [&options](const std::string& value, std::string& error) {
      // The source is stored as typed, and only once its check has passed; CheckKeyOptions later
      // compares this text with "stdin".
      if (!CheckPassphraseSource(value, error)) return false;
      options.passin = value;
      return true;
    }));
  }
  return table;
}

bool CheckKeyOptions(const SigningOptions& options, std::string& error) {
  if (options.keyPaths.size() > qv::upgradeFile::signatureFormat::kMaxSignatures) {
    error = "at most " + std::to_string(qv::upgradeFile::signatureFormat::kMaxSignatures) +
            " --key options (" + std::to_string(options.keyPaths.size()) + " given)";
    return false;
  }
  // Standard input is read once, for one thing.
  const auto fromInput = std::count(options.keyPaths.begin(), options.keyPaths.end(), "-");
  // Keys `-`, `a.pem`, `-` count 2 and stop here; `-` and `a.pem` count 1 and go on to the
  // --passin test.
  if (fromInput > 1) {
    error = "--key - is given twice (standard input holds one key)";
    return false;
  }
  if (fromInput == 1 && options.passin == "stdin") {
    error = "--key - and --passin stdin both read standard input: give the passphrase another way";
    return false;
  }
  return true;
}

// The order of the --key rules matters. The first fails only when both companions are missing, so
// the two after it each deal with a single missing one: `--key k.pem --device-class NAME` gets
// past the first and fails on the missing security version.
bool CheckNewBlockOptions(const SigningOptions& options, const std::set<std::string>& given,
                          std::string& error) {
  if (!CheckKeyOptions(options, error)) return false;
  const std::string classRule = std::string("(") + qv::upgradeFile::kDeviceClassRule + ")";
  // With neither, one message names both.
  return cli::CheckRelations(
      {
          cli::Requires("security-version", {"key"}),
          cli::Requires("device-class", {"key"}),
          cli::Requires("key", {"security-version", "device-class"},
                        cli::NeedsText("key", "security-version") +
                            " V and --device-class NAME: a new signature block has no version to "
                            "keep (none is assumed), and the device class is the one the package "
                            "is for " +
                            classRule),
          cli::Requires("key", {"security-version"},
                        cli::NeedsText("key", "security-version") +
                            " V: a new signature block has no version to keep, and none is "
                            "assumed"),
          cli::Requires("key", {"device-class"},
                        cli::NeedsText("key", "device-class") +
                            " NAME: the device class the package is for " + classRule),
      },
      given, error);
}

bool BlockSecurityVersion(const PackageSignatureState& state, uint32_t& version) {
  namespace sf = qv::upgradeFile::signatureFormat;
  // A first-version block keeps its version where the second has it, so
  // that signing anew turns it into a second-version block of that version.
  if (state.tailLength >= sf::kSecurityVersionOffset + 4 &&
      std::equal(sf::kOlderMagic, sf::kOlderMagic + sf::kMagicSize, state.tail.begin())) {
    // The four bytes are stored most significant first, so 00 00 01 02 gives 258. The length test
    // above guarantees that all four lie within the tail.
    const unsigned char* v = state.tail.data() + sf::kSecurityVersionOffset;
    version = uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3];
    return true;
  }
  const SignatureSummary summary = SummariseSignature(state);
  // `version` is left untouched when no block can be decoded, so callers must look at the result
  // before using it.
  if (!summary.decoded) return false;
  version = summary.block.securityVersion;
  return true;
}

bool ChooseSecurityVersion(const SigningOptions& options, const PackageSignatureState& state,
                           uint32_t& version) {
  if (options.securityVersionGiven) {
    version = options.securityVersion;
    return true;
  }
  return BlockSecurityVersion(state, version);
}

// Unlike the security version, the class has no special path for a block with the older magic; it
// comes from a decoded summary or from the option.
bool ChooseDeviceClass(const SigningOptions& options, const PackageSignatureState& state,
                       qv::upgradeFile::DeviceClass& deviceClass) {
  if (options.deviceClassGiven) {
    deviceClass = options.deviceClass;
    return true;
  }
  const SignatureSummary summary = SummariseSignature(state);
  if (!summary.decoded) return false;
  deviceClass = summary.block.deviceClass;
  return true;
}

std::string NoDeviceClassError(const std::string& path) {
  return "no --device-class, and " + path +
         " has no signature block of version 2 to take it from: give --device-class NAME (" +
         qv::upgradeFile::kDeviceClassRule + ")";
}

std::string NoSecurityVersionError(const std::string& path) {
  return "no --security-version, and " + path +
         " has no signature block to take it from: give --security-version V";
}

}  // namespace qv::tools
