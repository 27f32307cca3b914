// upgrade-package verify: the device's checks, offered to the producer.
#include <iostream>

#include "cli/command_line.h"
#include "package/upgrade_file.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/key_files.h"
#include "tools/upgrade_package/package_check.h"
#include "tools/upgrade_package/package_signing.h"
#include "tools/upgrade_package/signature_report.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

constexpr const char* kVerifyHelp =
    R"(Usage: upgrade-package verify [--public-key PUB]... [--min-security-version F] [--verbose] PACKAGE...

Checks each PACKAGE exactly as the device does before it unpacks one: the
outer header's identity and digest, then every inner file's header and the
digest over that header and its payload, up to the end the outer fileSize
gives. A good package is reported on standard output; a bad one on standard
error with the reason the device would log, e.g.

  upgrade-package: bad.pkg: Header MD5 check failed (inner file 1)

Then the signature block after the package's end. With --public-key a
package is good only when its block is well formed, covers the package,
holds its SHA-256, and a signature in it verifies with one of the keys (and
its security version is at least F); the key that verified is named. The
refusals are a signing device's: "No signature", "Malformed signature
block", "Signed length does not match the package", "Signed digest does not
match the package", "No trusted signature", "Package security version V is
below the minimum F". Without keys no block is required: verify says
whether there is one and whether it is sound, and a damaged block makes the
package bad.

The exit status is 0 when every PACKAGE is good, 1 when any is bad.
  --public-key PUB            a trusted public key (PEM); up to 4
  --min-security-version F    the lowest security version accepted
  --verbose                   show the device reader's progress lines on
                              standard error
  --help                      show this help
)";

struct TrustedKeys {
  std::vector<std::string> paths;
  std::vector<qv::upgradeFile::Ed25519PublicKey> keys;
};

// The summary's words for a package checked without keys.
std::string UnkeyedWords(const SignatureSummary& summary) {
  if (!summary.present) return "; no signature block";
  return "; signature block sound: security version " +
         std::to_string(summary.block.securityVersion) + ", " + KeyIdList(summary.block) +
         " (not checked against a key)";
}

}  // namespace

int RunVerify(const std::vector<std::string>& arguments) {
  cli::ParsedCommandLine commandLine;
  std::string error;
  if (!cli::ParseCommandLine(arguments,
                             {{"help", false},
                              {"verbose", false},
                              {"public-key", true},
                              {"min-security-version", true}},
                             commandLine, error)) {
    return UsageError("verify", error);
  }
  if (commandLine.Has("help")) {
    std::cout << kVerifyHelp;
    return cli::kExitSuccess;
  }
  TrustedKeys trusted;
  uint64_t minimum = 0;
  bool minimumGiven = false;
  for (const auto& [name, value] : commandLine.options) {
    if (name == "public-key") {
      trusted.paths.push_back(value);
    } else if (name == "min-security-version") {
      if (minimumGiven) return UsageError("verify", "--min-security-version given twice");
      if (!cli::ParseUnsigned(value, UINT32_MAX, minimum, error)) {
        return UsageError("verify", "--min-security-version: " + error);
      }
      minimumGiven = true;
    }
  }
  if (minimumGiven && trusted.paths.empty()) {
    return UsageError("verify",
                      "--min-security-version needs --public-key: the version counts "
                      "only once a trusted signature has verified");
  }
  if (trusted.paths.size() > qv::upgradeFile::signatureFormat::kMaxSignatures) {
    return UsageError("verify", "at most 4 --public-key options");
  }
  if (commandLine.positionals.empty()) return UsageError("verify", "missing PACKAGE");
  for (const std::string& path : trusted.paths) {
    qv::upgradeFile::Ed25519PublicKey key{};
    if (!ReadPublicKeyFile(path, key, error)) {
      ReportError(error);
      return cli::kExitFailure;
    }
    trusted.keys.push_back(key);
  }

  int status = cli::kExitSuccess;
  for (const std::string& path : commandLine.positionals) {
    qv::upgradeFile::UpgradeFile reader(path);
    if (!VerifyPackage(reader, commandLine.Has("verbose"))) {
      ReportError(path + ": " + DescribeFailure(reader));
      status = cli::kExitFailure;
      continue;
    }
    PackageSignatureState state;
    if (!ReadPackageSignatureState(reader, true, state, error)) {
      ReportError(error);
      status = cli::kExitFailure;
      continue;
    }
    std::string words;
    if (trusted.keys.empty()) {
      const SignatureSummary summary = SummariseSignature(state);
      if (summary.present && !summary.sound) {
        ReportError(path + ": " + summary.error);
        status = cli::kExitFailure;
        continue;
      }
      words = UnkeyedWords(summary);
    } else {
      qv::upgradeFile::SignatureCheckResult result;
      if (!state.Check(trusted.keys, static_cast<uint32_t>(minimum), result)) {
        ReportError(path + ": " + qv::upgradeFile::SignatureFailureText(result));
        status = cli::kExitFailure;
        continue;
      }
      words = "; signature verified: key id " +
              qv::upgradeFile::KeyIdHex(result.block.entries[result.signatureIndex].keyId) + " (" +
              trusted.paths[result.trustedKeyIndex] + "), security version " +
              std::to_string(result.block.securityVersion);
    }
    std::cout << path << ": valid, " << reader.InnerFileCount()
              << (reader.InnerFileCount() == 1 ? " inner file, " : " inner files, ")
              << AcceptedLength(reader) << " bytes" << words << std::endl;
  }
  return status;
}

}  // namespace qv::tools
