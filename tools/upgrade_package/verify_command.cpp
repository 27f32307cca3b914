// upgrade-package verify: the device's checks, offered to the producer,
// its signature, and what the device needs beyond the format.
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/command_line.h"
#include "cli/option_table.h"
#include "package/upgrade_file.h"
#include "tools/common/device_checks.h"
#include "tools/common/key_files.h"
#include "tools/common/package_check.h"
#include "tools/common/package_file.h"
#include "tools/common/package_signing.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/json_output.h"
#include "tools/upgrade_package/package_report.h"
#include "tools/upgrade_package/signature_report.h"
#include "tools/upgrade_package/signing_options.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

// Checks packages by the device's rules and gathers what is found in one Verdict for each, which
// is then printed as text or as a JSON line. RunVerify settles the command line and reads the keys
// once, then calls Verify for each package. Verify goes from the file itself to the format, the
// signature and the device's further needs, and stops early where the later steps would have
// nothing sound to work on. A package is good exactly when its list of reasons is empty, so a
// failing step has to add one. The reader keeps what the walk found, and the output code uses it
// again afterwards.
constexpr const char* kVerifyHelp =
    R"HELP(Usage: upgrade-package verify [OPTION]... PACKAGE...

Checks each PACKAGE exactly as the device does before it unpacks one: the
outer header's identity and digest, then every inner file's header and the
digest over that header and its payload, up to the end the outer fileSize
gives. A good package is reported on standard output; a bad one on standard
error, one line per reason, with the reason the device would log, e.g.

  upgrade-package: two.pkg: 2 inner files: the device needs 5
  upgrade-package: bad.pkg: Header MD5 check failed (inner file 1): the
  MD5 digest over its header and payload does not match the one its header
  holds

Then the signature block after the package's end. With --public-key a
package is good only when its block is well formed, covers the package,
holds its SHA-256, and a signature in it verifies with one of the keys (and
its security version is at least F); the key that verified is named. With
--device-class NAME the block must be for that device class. The refusals
are a signing device's, in its order: "No signature", "Signature block of an
older format (QVSIGN01)", "Malformed signature block", "Signed length does
not match the package", "Signed digest does not match the package", "No
trusted signature", "Package is for device class X; this device is NAME",
"Package security version V is below the minimum F". Without keys no block
is required: verify says whether there is one and whether it is sound, and
a damaged block makes the package bad.

Then what the device needs beyond the format: at least 5 inner files;
positions 2, 3 and 4 together fit its 30M RAM disk (in 4 KiB pages); the
validator at position 2 is a program it can run (a script whose "#!" line
names an interpreter the device has, or an ELF executable for 32-bit ARM,
EABI, soft float, ARMv5TE, no FPU). Warnings, what may still go wrong on a
device, are shown but do not make a package bad: among them positions 2, 3
and 4 over 26214400 bytes together, which the device guarantees free on /
for their extraction (it may have more).

The exit status is 0 when every PACKAGE is good, 1 when any is bad.

Options:
  --public-key PUB            a trusted public key (PEM); up to 4
  --min-security-version F    the lowest security version accepted
  --device-class NAME         the device class the package must be for
  --format-only               check the package format and its signature
                              alone, not what the device needs
  --json                      one JSON object per PACKAGE instead, each
                              on one line (JSON Lines), in the shape
                              info --json gives (see info --help), with
                              "valid" (every check passed), "formatValid",
                              "reasons" (every reason it is not valid, as
                              the error lines give them) and "warnings";
                              with --public-key, "signature" also has
                              "verified" and, when it verified, "keyId"
                              and "publicKey"
  --verbose                   show the device reader's progress lines on
                              standard error
  -h, --help                  show this help
)HELP";

// What the command line asks of a signature. The entries of `paths` and `keys` with the same index
// belong together: the check reports the index of the key that matched, and the path at that index
// is what the user is shown.
struct TrustedKeys {
  std::vector<std::string> paths;
  std::vector<qv::upgradeFile::Ed25519PublicKey> keys;
  // No version is below 0, so without the option the minimum refuses nothing.
  uint32_t minimumVersion = 0;
  // Kept apart from the class because the zero-filled value below cannot itself say whether the
  // option was given.
  bool deviceClassGiven = false;
  qv::upgradeFile::DeviceClass deviceClass{};
};

// The summary's words for a package checked without keys.
std::string UnkeyedWords(const SignatureSummary& summary) {
  // Must come first: without a block there are no block fields to describe. The caller has already
  // turned away a block that is present but not sound.
  if (!summary.present) return "no signature block";
  return "signature block sound: security version " +
         std::to_string(summary.block.securityVersion) + ", device class " +
         qv::upgradeFile::DeviceClassName(summary.block.deviceClass) + ", " +
         KeyIdList(summary.block) + " (not checked against a key)";
}

// All that is known of one package after its checks. An empty `reasons` decides that it is good;
// `formatValid` covers the format alone, so it can be true while a signature or device problem
// makes the package bad.
struct Verdict {
  bool formatValid = false;
  std::string signature;  // what was found of the signature, when it
                          // was looked at
  std::vector<std::string> reasons;
  std::vector<std::string> warnings;
  // Its `read` flag stays false until the signature state has been read; the state's file length
  // is used only after testing it.
  SignatureView view;
  // Set only once the signature state has been read, so it is also false for a package that failed
  // earlier, and the JSON then has no "verified".
  bool keysGiven = false;
  bool verified = false;
  std::string verifiedKeyId;
  std::string verifiedKeyPath;
  // Left empty by Verify; RunVerify fills it, and only for JSON output.
  std::vector<PayloadDigest> digests;
};

// The signature's part of the verdict, after the format was found valid
// and the walk took the package's SHA-256 `digest`.
void CheckSignature(const qv::upgradeFile::UpgradeFile& reader,
                    const qv::upgradeFile::Sha256Digest& digest, const TrustedKeys& trusted,
                    Verdict& verdict) {
  const std::string& path = reader.Path();
  // A reference into the verdict, so the state read here stays available to the output code after
  // this method returns.
  PackageSignatureState& state = verdict.view.state;
  std::string error;
  // This error is stored as it comes, while the texts made further down get the path put in front.
  if (!ReadPackageSignatureState(reader, &digest, state, error)) {
    verdict.reasons.push_back(error);
    return;
  }
  verdict.view.read = true;
  verdict.view.summary = SummariseSignature(state);
  verdict.keysGiven = !trusted.keys.empty();
  // Without keys nothing can be verified, so this branch only describes the block and compares the
  // class. It returns before the keyed check.
  if (trusted.keys.empty()) {
    const SignatureSummary& summary = verdict.view.summary;
    const std::string notABlock = NotABlockWarning(state);
    if (!notABlock.empty()) verdict.warnings.push_back(path + ": " + notABlock);
    // A block that is present but damaged makes the package bad. A missing one goes to the other
    // branch and is a fault only when a device class was asked for.
    if (summary.present && !summary.sound) {
      verdict.reasons.push_back(path + ": " + summary.error);
    } else {
      // Set even when the class comparison below adds a reason; the text output prints these words
      // only for a package without reasons.
      verdict.signature = UnkeyedWords(summary);
      // Without keys the class is still compared, as the device
      // would.
      if (summary.present && trusted.deviceClassGiven &&
          summary.block.deviceClass != trusted.deviceClass) {
        verdict.reasons.push_back(path + ": Package is for device class " +
                                  qv::upgradeFile::DeviceClassName(summary.block.deviceClass) +
                                  "; this device is " +
                                  qv::upgradeFile::DeviceClassName(trusted.deviceClass));
      } else if (trusted.deviceClassGiven && !summary.present) {
        // The reason --public-key would give: "No signature", or the
        // device's text for bytes there that are no block.
        verdict.reasons.push_back(path + ": " + UnkeyedFailureText(state));
      }
    }
    return;
  }
  qv::upgradeFile::SignatureCheckResult result;
  // A null class pointer means that no class was asked for. With --device-class the same call also
  // compares the class, so one result tells which refusal applies.
  if (!state.Check(trusted.keys, trusted.minimumVersion, result,
                   trusted.deviceClassGiven ? &trusted.deviceClass : nullptr)) {
    verdict.reasons.push_back(path + ": " + qv::upgradeFile::SignatureFailureText(result));
    return;
  }
  verdict.verified = true;
  // The indexes in the result are used only now that the check has succeeded. A trustedKeyIndex of
  // 1, for example, names the file of the second --public-key option.
  verdict.verifiedKeyId =
      qv::upgradeFile::KeyIdHex(result.block.entries[result.signatureIndex].keyId);
  verdict.verifiedKeyPath = trusted.paths[result.trustedKeyIndex];
  verdict.signature = "signature verified: key id " + verdict.verifiedKeyId + " (" +
                      verdict.verifiedKeyPath + "), security version " +
                      std::to_string(result.block.securityVersion) + ", device class " +
                      qv::upgradeFile::DeviceClassName(result.block.deviceClass);
}

// Runs the checks in a fixed order. Failures of the file or its format end the work at once;
// signature and device problems are gathered together, so one run can show them all.
Verdict Verify(qv::upgradeFile::UpgradeFile& reader, const TrustedKeys& trusted, bool formatOnly,
               bool verbose) {
  Verdict verdict;
  std::string error;
  // Comes before the reader walks the file; on failure formatValid keeps its initial false.
  if (!CheckPackageFile(reader.Path(), error)) {
    verdict.reasons.push_back(error);
    return verdict;
  }
  qv::upgradeFile::Sha256Digest digest{};
  // The same walk that checks the format also takes the SHA-256 that the signature check needs.
  verdict.formatValid = VerifyPackage(reader, verbose, &digest);
  // The signature block is looked for at the package's end, which is known only from a valid
  // format, so nothing further is tried.
  if (!verdict.formatValid) {
    verdict.reasons.push_back(reader.Path() + ": " + DescribeFailure(reader));
    return verdict;
  }
  // The result is not tested here: a signature problem is already among the reasons, and the
  // device checks still run.
  CheckSignature(reader, digest, trusted, verdict);
  // Placed after the signature check because --format-only covers the signature as well.
  if (formatOnly) return verdict;
  DeviceFindings findings;
  // A false return leaves a single error text in place of findings, so the lists below are not
  // used.
  if (!CheckForDevice(reader, findings, error)) {
    verdict.reasons.push_back(error);
    return verdict;
  }
  for (const std::string& problem : findings.errors) {
    verdict.reasons.push_back(reader.Path() + ": " + problem);
  }
  for (const std::string& warning : findings.warnings) {
    verdict.warnings.push_back(reader.Path() + ": " + warning);
  }
  return verdict;
}

nlohmann::ordered_json VerdictJson(const qv::upgradeFile::UpgradeFile& reader,
                                   const Verdict& verdict) {
  // Only a format failure is handed to PackageJson. It is then the first reason, because Verify
  // returns as soon as it finds one; signature and device problems appear under "reasons" alone.
  // The test for an empty list guards front(), which must not be called on one.
  const std::string failure =
      verdict.formatValid || verdict.reasons.empty() ? std::string() : verdict.reasons.front();
  nlohmann::ordered_json document =
      PackageJson(reader, verdict.formatValid, failure, verdict.view, verdict.digests);
  document["valid"] = verdict.reasons.empty();
  document["formatValid"] = verdict.formatValid;
  document["reasons"] = verdict.reasons;
  document["warnings"] = verdict.warnings;
  // The fields are added only to an object. Writing a key into a null would silently make it an
  // object, and into a string or number would throw.
  if (verdict.keysGiven && document["signature"].is_object()) {
    auto& signature = document["signature"];
    signature["verified"] = verdict.verified;
    if (verdict.verified) {
      signature["keyId"] = verdict.verifiedKeyId;
      PutPath(signature, "publicKey", verdict.verifiedKeyPath);
    }
  }
  return document;
}

}  // namespace

int RunVerify(const std::vector<std::string>& arguments) {
  bool help = false;
  bool verbose = false;
  bool formatOnly = false;
  bool json = false;
  TrustedKeys trusted;
  // The options store straight into the variables above, which therefore have to be declared
  // before the table and outlive the parsing.
  const std::vector<cli::Option> table = {
      cli::Flag("help", help, 'h'),
      cli::Flag("verbose", verbose),
      cli::Flag("format-only", formatOnly),
      cli::Flag("json", json),
      cli::Repeated("public-key", trusted.paths),
      cli::Once(
          cli::Number("min-security-version", UINT32_MAX, cli::StoreIn(trusted.minimumVersion))),
      DeviceClassOption(trusted.deviceClass, trusted.deviceClassGiven),
  };
  cli::ParsedOptions parsed;
  std::string error;
  if (!cli::ParseOptions(arguments, table, parsed, error)) return UsageError("verify", error);
  const std::vector<std::string>& positionals = parsed.positionals;
  // Tested before the relations and operands, so --help works without a PACKAGE.
  if (help) {
    std::cout << kVerifyHelp;
    return cli::kExitSuccess;
  }
  // Without keys the signature check never looks at the minimum version, so the option would pass
  // unnoticed; it is refused instead. The device class needs no such rule, since it is compared
  // without keys too.
  const cli::OptionRelation versionNeedsKey =
      cli::Requires("min-security-version", {"public-key"},
                    cli::NeedsText("min-security-version", "public-key") +
                        ": the version counts only once a trusted signature has verified");
  if (!cli::CheckRelations({versionNeedsKey}, parsed.given, error)) {
    return UsageError("verify", error);
  }
  // The 4 in the message and in the help is written by hand and has to change together with the
  // constant.
  if (trusted.paths.size() > qv::upgradeFile::signatureFormat::kMaxSignatures) {
    return UsageError("verify", "at most 4 --public-key options");
  }
  if (positionals.empty()) return UsageError("verify", "missing PACKAGE");
  // The keys are read before the first package is opened, so one unreadable key file ends the run
  // without a verdict on anything. Appending in the order of the paths keeps the two lists in
  // step.
  for (const std::string& path : trusted.paths) {
    qv::upgradeFile::Ed25519PublicKey key{};
    if (!ReadPublicKeyFile(path, key, error)) {
      ReportError(error);
      return cli::kExitFailure;
    }
    trusted.keys.push_back(key);
  }

  // Only ever changed to failure, so a good package after a bad one does not hide the bad one.
  int status = cli::kExitSuccess;
  for (const std::string& path : positionals) {
    // A new reader for each package, so the results of one walk do not reach the next.
    qv::upgradeFile::UpgradeFile reader(path);
    Verdict verdict = Verify(reader, trusted, formatOnly, verbose);
    if (!verdict.reasons.empty()) status = cli::kExitFailure;
    // Reported in both output modes and without effect on the status. In JSON mode they also
    // appear inside the object.
    for (const std::string& warning : verdict.warnings) ReportWarning(warning);
    if (json) {
      // A failure here is reported and fails the run, but the JSON line is still printed, so each
      // package keeps its line.
      if (!ComputePayloadDigests(reader, verdict.digests, error)) {
        ReportError(error);
        status = cli::kExitFailure;
      }
      std::cout << JsonLine(VerdictJson(reader, verdict)) << std::flush;
    } else if (verdict.reasons.empty()) {
      // With a block, both lengths, as create gives them.
      std::string lengthWords = std::to_string(AcceptedLength(reader)) + " bytes";
      // The file length may be used only once the state has been read. A 1200 byte file with a 200
      // byte block reads "1200 bytes (1000 without its signature block)".
      if (verdict.view.read && verdict.view.summary.present) {
        lengthWords = std::to_string(verdict.view.state.fileLength) + " bytes (" +
                      std::to_string(AcceptedLength(reader)) + " without its signature block)";
      }
      // The signature words are filled by now: without reasons, CheckSignature has ended either in
      // the words for a check without keys or in those for a verified signature.
      std::cout << path << ": valid, " << reader.InnerFileCount()
                << (reader.InnerFileCount() == 1 ? " inner file, " : " inner files, ")
                << lengthWords << "; " << verdict.signature << std::endl;
    } else {
      for (const std::string& reason : verdict.reasons) ReportError(reason);
    }
  }
  return status;
}

}  // namespace qv::tools
