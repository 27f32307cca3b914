// upgrade-package verify: the device's checks, offered to the producer,
// its signature, and what the device needs beyond the format.
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/command_line.h"
#include "package/upgrade_file.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/device_checks.h"
#include "tools/upgrade_package/json_output.h"
#include "tools/upgrade_package/key_files.h"
#include "tools/upgrade_package/package_check.h"
#include "tools/upgrade_package/package_file.h"
#include "tools/upgrade_package/package_signing.h"
#include "tools/upgrade_package/signature_report.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

constexpr const char* kVerifyHelp =
    R"(Usage: upgrade-package verify [OPTION]... PACKAGE...

Checks each PACKAGE exactly as the device does before it unpacks one: the
outer header's identity and digest, then every inner file's header and the
digest over that header and its payload, up to the end the outer fileSize
gives. A good package is reported on standard output; a bad one on standard
error, one line per reason, with the reason the device would log, e.g.

  upgrade-package: bad.pkg: Header MD5 check failed (inner file 1)
  upgrade-package: two.pkg: 2 inner files: the device needs 5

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

Then what the device needs beyond the format: at least 5 inner files;
positions 2, 3 and 4 together fit its 30M RAM disk (in 4 KiB pages); the
validator at position 2 is a program it can run (a "#!" script or an ELF
executable for 32-bit ARM). Positions 2, 3 and 4 over 26214400 bytes
together give a warning on standard error, never a failure: the device
guarantees that much free on / for their extraction, and may have more.

The exit status is 0 when every PACKAGE is good, 1 when any is bad.

Options:
  --public-key PUB            a trusted public key (PEM); up to 4
  --min-security-version F    the lowest security version accepted
  --format-only               check the package format and its signature
                              alone, not what the device needs
  --json                      a JSON array instead, one object per PACKAGE:
                              "package", "valid", "formatValid", "reasons"
                              (every reason it is not valid), "signature"
                              (what was found of it, or null), "length"
                              (well-formed packages) and "innerFiles",
                              objects with "position", "use", "offset" and
                              "size"
  --verbose                   show the device reader's progress lines on
                              standard error
  --help                      show this help
)";

struct TrustedKeys {
  std::vector<std::string> paths;
  std::vector<qv::upgradeFile::Ed25519PublicKey> keys;
  uint32_t minimumVersion = 0;
};

// The summary's words for a package checked without keys.
std::string UnkeyedWords(const SignatureSummary& summary) {
  if (!summary.present) return "no signature block";
  return "signature block sound: security version " +
         std::to_string(summary.block.securityVersion) + ", " + KeyIdList(summary.block) +
         " (not checked against a key)";
}

struct Verdict {
  bool formatValid = false;
  std::string signature;  // what was found of the signature, when it was looked at
  std::vector<std::string> reasons;
};

// The signature's part of the verdict, after the format was found valid.
void CheckSignature(const qv::upgradeFile::UpgradeFile& reader, const TrustedKeys& trusted,
                    Verdict& verdict) {
  const std::string& path = reader.Path();
  PackageSignatureState state;
  std::string error;
  if (!ReadPackageSignatureState(reader, true, state, error)) {
    verdict.reasons.push_back(error);
    return;
  }
  if (trusted.keys.empty()) {
    const SignatureSummary summary = SummariseSignature(state);
    if (summary.present && !summary.sound) {
      verdict.reasons.push_back(path + ": " + summary.error);
    } else {
      verdict.signature = UnkeyedWords(summary);
    }
    return;
  }
  qv::upgradeFile::SignatureCheckResult result;
  if (!state.Check(trusted.keys, trusted.minimumVersion, result)) {
    verdict.reasons.push_back(path + ": " + qv::upgradeFile::SignatureFailureText(result));
    return;
  }
  verdict.signature = "signature verified: key id " +
                      qv::upgradeFile::KeyIdHex(result.block.entries[result.signatureIndex].keyId) +
                      " (" + trusted.paths[result.trustedKeyIndex] + "), security version " +
                      std::to_string(result.block.securityVersion);
}

Verdict Verify(qv::upgradeFile::UpgradeFile& reader, const TrustedKeys& trusted, bool formatOnly,
               bool verbose) {
  Verdict verdict;
  std::string error;
  if (!CheckPackageFile(reader.Path(), error)) {
    verdict.reasons.push_back(error);
    return verdict;
  }
  verdict.formatValid = VerifyPackage(reader, verbose);
  if (!verdict.formatValid) {
    verdict.reasons.push_back(reader.Path() + ": " + DescribeFailure(reader));
    return verdict;
  }
  CheckSignature(reader, trusted, verdict);
  if (formatOnly) return verdict;
  std::vector<std::string> problems;
  if (!CheckForDevice(reader, problems, error)) {
    verdict.reasons.push_back(error);
    return verdict;
  }
  for (const std::string& problem : problems) {
    verdict.reasons.push_back(reader.Path() + ": " + problem);
  }
  std::vector<uint64_t> sizes;
  for (std::size_t i = 0; i < reader.InnerFileCount(); ++i) {
    sizes.push_back(reader.InnerFileAt(i).FileSize());
  }
  for (const std::string& warning : DeviceWarnings(sizes)) {
    ReportWarning(reader.Path() + ": " + warning);
  }
  return verdict;
}

nlohmann::ordered_json VerdictJson(const qv::upgradeFile::UpgradeFile& reader,
                                   const Verdict& verdict) {
  nlohmann::ordered_json document;
  PutPath(document, "package", reader.Path());
  document["valid"] = verdict.reasons.empty();
  document["formatValid"] = verdict.formatValid;
  document["reasons"] = verdict.reasons;
  document["signature"] = verdict.signature.empty() ? nlohmann::ordered_json()
                                                    : nlohmann::ordered_json(verdict.signature);
  if (verdict.formatValid) document["length"] = AcceptedLength(reader);
  auto innerFiles = nlohmann::ordered_json::array();
  for (std::size_t position = 0; position < reader.InnerFileCount(); ++position) {
    nlohmann::ordered_json entry;
    entry["position"] = position;
    entry["use"] = InnerFileUse(position);
    entry["offset"] = reader.PayloadOffsets()[position];
    entry["size"] = reader.InnerFileAt(position).FileSize();
    innerFiles.push_back(std::move(entry));
  }
  document["innerFiles"] = std::move(innerFiles);
  return document;
}

}  // namespace

int RunVerify(const std::vector<std::string>& arguments) {
  cli::ParsedCommandLine commandLine;
  std::string error;
  if (!cli::ParseCommandLine(arguments,
                             {{"help", false},
                              {"verbose", false},
                              {"format-only", false},
                              {"json", false},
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
  trusted.minimumVersion = static_cast<uint32_t>(minimum);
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
  const bool json = commandLine.Has("json");
  const bool formatOnly = commandLine.Has("format-only");

  int status = cli::kExitSuccess;
  auto documents = nlohmann::ordered_json::array();
  for (const std::string& path : commandLine.positionals) {
    qv::upgradeFile::UpgradeFile reader(path);
    const Verdict verdict = Verify(reader, trusted, formatOnly, commandLine.Has("verbose"));
    if (!verdict.reasons.empty()) status = cli::kExitFailure;
    if (json) {
      documents.push_back(VerdictJson(reader, verdict));
    } else if (verdict.reasons.empty()) {
      std::cout << path << ": valid, " << reader.InnerFileCount()
                << (reader.InnerFileCount() == 1 ? " inner file, " : " inner files, ")
                << AcceptedLength(reader) << " bytes; " << verdict.signature << std::endl;
    } else {
      for (const std::string& reason : verdict.reasons) ReportError(reason);
    }
  }
  if (json) std::cout << DumpJson(documents) << std::flush;
  return status;
}

}  // namespace qv::tools
