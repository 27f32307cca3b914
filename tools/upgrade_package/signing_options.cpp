#include "tools/upgrade_package/signing_options.h"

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

std::string NoSecurityVersionError(const std::string& path) {
  return "no --security-version, and " + path +
         " has no signature block to take it from: give --security-version V";
}

}  // namespace qv::tools
