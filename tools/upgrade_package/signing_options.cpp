#include "tools/upgrade_package/signing_options.h"

#include <algorithm>

#include "package/signature_format.h"
#include "tools/upgrade_package/package_signing.h"
#include "tools/upgrade_package/signature_report.h"

namespace qv::tools {

bool ParseSigningOptions(const cli::ParsedCommandLine& commandLine, SigningOptions& options,
                         std::string& error) {
  SigningOptions parsed;
  for (const auto& [name, value] : commandLine.options) {
    if (name == "key") {
      parsed.keyPaths.push_back(value);
    } else if (name == "security-version") {
      if (parsed.securityVersionGiven) {
        error = "--security-version given twice";
        return false;
      }
      uint64_t version = 0;
      if (!cli::ParseUnsigned(value, UINT32_MAX, version, error)) {
        error = "--security-version: " + error;
        return false;
      }
      parsed.securityVersion = static_cast<uint32_t>(version);
      parsed.securityVersionGiven = true;
    } else if (name == "device-class") {
      if (parsed.deviceClassGiven) {
        error = "--device-class given twice";
        return false;
      }
      if (!qv::upgradeFile::MakeDeviceClass(value, parsed.deviceClass)) {
        error = "--device-class: \"" + value +
                "\" is not a device class: " + qv::upgradeFile::kDeviceClassRule;
        return false;
      }
      parsed.deviceClassGiven = true;
    }
  }
  if (parsed.keyPaths.size() > qv::upgradeFile::signatureFormat::kMaxSignatures) {
    error = "at most " + std::to_string(qv::upgradeFile::signatureFormat::kMaxSignatures) +
            " --key options (" + std::to_string(parsed.keyPaths.size()) + " given)";
    return false;
  }
  options = parsed;
  return true;
}

bool BlockSecurityVersion(const PackageSignatureState& state, uint32_t& version) {
  namespace sf = qv::upgradeFile::signatureFormat;
  // A first-version block keeps its version where the second has it, so
  // that signing anew turns it into a second-version block of that version.
  if (state.tailLength >= sf::kSecurityVersionOffset + 4 &&
      std::equal(sf::kOlderMagic, sf::kOlderMagic + sf::kMagicSize, state.tail.begin())) {
    const unsigned char* v = state.tail.data() + sf::kSecurityVersionOffset;
    version = uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3];
    return true;
  }
  const SignatureSummary summary = SummariseSignature(state);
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
