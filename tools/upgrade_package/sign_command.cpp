// upgrade-package sign: gives a package a signature block, or adds a
// signature to the block it has.
#include <iostream>

#include "cli/command_line.h"
#include "cli/option_table.h"
#include "tools/upgrade_package/block_signing.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/signature_report.h"
#include "tools/upgrade_package/signing_options.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

namespace sf = qv::upgradeFile::signatureFormat;
using qv::upgradeFile::KeyIdHex;
using qv::upgradeFile::Sha256Digest;
using qv::upgradeFile::SignatureBlock;

// RunSign prints this text as it stands. The limit of 4 signatures is spelled out here, while
// BlockToExtend takes it from sf::kMaxSignatures, so a change to that constant has to be carried
// over by hand.
constexpr const char* kSignHelp =
    R"(Usage: upgrade-package sign --key KEY [--key KEY]... [--security-version V] [--device-class NAME] [--replace] PACKAGE
       upgrade-package sign --append --key KEY [--key KEY]... PACKAGE

Signs PACKAGE with each private KEY (PEM, as keygen or
`openssl genpkey -algorithm ed25519` writes it, also encrypted, with its
passphrase from --passin or the terminal; "-" reads it from standard input). Without --append any
signature block after the package is replaced by a new one with one
signature per KEY (a block that holds signatures of other keys is replaced
only with --replace; without it sign refuses, exit status 2, naming the key
ids it would drop), in the order given, security version V and device class
NAME: each the one given, else that of the block replaced. A package
without a block needs --security-version and --device-class (a usage error
otherwise): the version is never 0 by default, and the class names the
hardware model the package is for. A block of the first version
("QVSIGN01", which devices refuse) becomes a block of version 2 (it keeps
its security version; --device-class is needed).

With --append the signatures are added to the package's existing block,
which keeps its covered length, digest, security version and device class
(a --security-version or --device-class must name the block's); the block
must be sound
("verify" without keys says so) and a block holds at most 4 signatures. Signing with the old and the new key rotates keys: devices that
trust either accept the package.

KEY is a key file, or a key in a PKCS#11 token named by a URI (RFC 7512):
pkcs11:token=LABEL;object=LABEL (also id=, serial=, model=, manufacturer=,
slot-id=), with the PIN as ?pin-value=PIN, ?pin-source=FILE or --passin.
The token signs with CKM_EDDSA through its module (--pkcs11-module PATH, else
UPGRADE_PACKAGE_PKCS11_MODULE); the key id comes from the token's public
key object, and each signature is checked against that key before anything
is written. A PIN is asked on the terminal only when standard input is one.

PACKAGE is verified first as the device does. It is rewritten through a
temporary file beside it and renamed into place, keeping its permissions: a
failed or interrupted run leaves it exactly as it was.
Options:
  --key KEY               a private key file, - (standard input) or a
                          PKCS#11 URI; up to 4
  --pkcs11-module PATH    the PKCS#11 module of a token's key
  --passin SOURCE         an encrypted key's passphrase or a token's PIN:
                          pass:TEXT, env:VAR, file:PATH, fd:N or stdin
  --security-version V    the block's security version
  --device-class NAME     the device class the package is for
  --append                add to the existing block instead of replacing it
  --replace               replace a block that holds signatures of other
                          keys than KEY (they are dropped)
  -h, --help              show this help
)";

// What sign was asked for.
struct SignRequest {
  // Ends the run before CheckSignRequest, so "sign --help" works without a key or a package.
  bool help = false;
  // Excludes `replace`; CheckSignRequest refuses the two together.
  bool append = false;
  // Lifts only the refusal of CheckNothingDropped; a block whose signatures are all by the given
  // keys is replaced without it.
  bool replace = false;
  SigningOptions options;
  // Exactly one, the package's path, once CheckSignRequest has passed; RunSign relies on that when
  // it takes front().
  std::vector<std::string> positionals;
};

// The entries write into `request` when the arguments are parsed, so `request` must outlive the
// table.
std::vector<cli::Option> SignOptionTable(SignRequest& request) {
  std::vector<cli::Option> table = SigningOptionTable(request.options, true);
  table.push_back(cli::Flag("help", request.help, 'h'));
  table.push_back(cli::Flag("append", request.append));
  table.push_back(cli::Flag("replace", request.replace));
  return table;
}

// The checks of the command line that follow its parse. False with
// `error` set: a usage error.
bool CheckSignRequest(const SignRequest& request, std::string& error) {
  const std::vector<std::string>& positionals = request.positionals;
  // The key options are judged first, so a contradiction among them is reported ahead of a missing
  // PACKAGE.
  if (!CheckKeyOptions(request.options, error)) return false;
  if (request.append && request.replace) {
    error = cli::ContradictionText("append", "replace");
    return false;
  }
  // With neither a key nor a package given, one message names both, so the user does not learn of
  // the second only on the next run.
  if (request.options.keyPaths.empty()) {
    error = positionals.empty() ? "missing --key and PACKAGE" : "missing --key";
    return false;
  }
  if (positionals.size() != 1) {
    error = positionals.empty() ? "missing PACKAGE" : "expected one PACKAGE";
    return false;
  }
  return true;
}

std::vector<qv::upgradeFile::SignatureKeyId> KeyIdsOf(
    const std::vector<std::unique_ptr<SigningKey>>& keys) {
  std::vector<qv::upgradeFile::SignatureKeyId> ids;
  for (const auto& key : keys) ids.push_back(key->KeyId());
  return ids;
}

// A new block would drop the signatures of the package's block that none
// of `keys` made: false with `error` (a usage error) naming their key ids.
bool CheckNothingDropped(const std::string& path, const PackageSignatureState& state,
                         const std::vector<std::unique_ptr<SigningKey>>& keys, std::string& error) {
  // An unsound block may still be decoded, as when the package changed after it was signed; its
  // signatures then count here too.
  const SignatureSummary summary = SummariseSignature(state);
  std::vector<std::string> dropped;
  // A block that is not decoded has no fields to go by, so nothing counts as dropped and a new
  // block may take its place without --replace.
  for (std::size_t i = 0; summary.decoded && i < summary.block.count; ++i) {
    const auto& keyId = summary.block.entries[i].keyId;
    bool kept = false;
    // With signatures by k1 to k4 in the block and the keys k5 and k1 given, k1 is kept, and k2,
    // k3 and k4 are dropped.
    for (const auto& key : keys) kept = kept || key->KeyId() == keyId;
    if (!kept) dropped.push_back(KeyIdHex(keyId));
  }
  if (dropped.empty()) return true;
  std::string list;
  for (const std::string& id : dropped) list += (list.empty() ? "" : ", ") + id;
  error = path + ": its signature block holds signatures of " +
          (dropped.size() == 1 ? "key id " : "key ids ") + list +
          ", which a new block would drop: give --append to add to "
          "the block, or --replace to drop them";
  return false;
}

// The package's block that --append adds `keys`' signatures to, checked:
// sound, of the security version and device class given, with room for
// them and none of them in it. False with `error` set.
bool BlockToExtend(const std::string& path, const SigningOptions& options,
                   const PackageSignatureState& state,
                   const std::vector<std::unique_ptr<SigningKey>>& keys, SignatureBlock& existing,
                   std::string& error) {
  if (!state.SoundBlock(existing, error)) {
    // The hint hangs on the wording of the error: "No signature" means there is nothing to add to,
    // any other text a block that can only be replaced. If that wording changes, this comparison
    // must change with it.
    error = path + ": " + error +
            (error == "No signature" ? " (sign without --append makes a block)"
                                     : " (sign without --append replaces the block)");
    return false;
  }
  // An option left out is filled from the block itself, so the block is then compared with its own
  // value and only a value the user gave can differ.
  const uint32_t version =
      options.securityVersionGiven ? options.securityVersion : existing.securityVersion;
  const qv::upgradeFile::DeviceClass& deviceClass =
      options.deviceClassGiven ? options.deviceClass : existing.deviceClass;
  if (!CheckBlockFields(path, existing, version, deviceClass,
                        " (sign without --append makes a new block)", error)) {
    return false;
  }
  // This bound is what lets RewriteSigned append entries without a check of its own: 4 held and 1
  // key make 5, over the limit of 4, while 3 and 1 just fit.
  if (existing.count + keys.size() > sf::kMaxSignatures) {
    error = path + ": the signature block holds " + std::to_string(existing.count) +
            " signatures; " + std::to_string(keys.size()) + " more would pass the limit of " +
            std::to_string(sf::kMaxSignatures);
    return false;
  }
  // A key signs a block at most once; one that is already in it is refused here rather than taking
  // up a second entry.
  return CheckNotSignedBy(path, existing, KeyIdsOf(keys), error);
}

// Rewrites the package with a block signed by `keys`: a new one with
// `version` and `deviceClass`, or with --append `existing` with their
// signatures added. True with `written` set to the block written.
bool RewriteSigned(bool append, const PackageSignatureState& state,
                   const std::vector<std::unique_ptr<SigningKey>>& keys, uint32_t version,
                   const qv::upgradeFile::DeviceClass& deviceClass, const SignatureBlock& existing,
                   SignatureBlock& written, std::string& error) {
  // RewriteWithBlock hands this the digest of the copy it makes. The lambda captures by reference,
  // so it must not be kept beyond this call.
  const BlockMaker makeBlock = [&](const Sha256Digest& digest, SignatureBlock& block,
                                   std::string& makeError) {
    if (!append) {
      if (!SignedBlock(state.packageEnd, digest, version, deviceClass, keys, block, makeError)) {
        return false;
      }
      // Filled before the rewrite has finished, so `written` counts only when RewriteSigned
      // returns true.
      written = block;
      return true;
    }
    // The copy must be the package the existing signatures cover.
    if (digest != existing.digest) {
      makeError = "Signed digest does not match the package (it changed while being signed)";
      return false;
    }
    block = existing;
    // The new signatures are made over the existing block's version and class, since all
    // signatures of a block cover the same leading fields. They go to a separate block first, so
    // that the entries already in `block` stay untouched until signing has succeeded.
    SignatureBlock added;
    if (!SignedBlock(state.packageEnd, digest, existing.securityVersion, existing.deviceClass, keys,
                     added, makeError)) {
      return false;
    }
    // Earlier entries keep their places and the new ones follow, so k1 stays ahead of an added k2.
    // BlockToExtend has made sure that the count stays within the limit.
    for (std::size_t i = 0; i < added.count; ++i) block.entries[block.count++] = added.entries[i];
    written = block;
    return true;
  };
  return RewriteWithBlock(state, makeBlock, error);
}

}  // namespace

int RunSign(const std::vector<std::string>& arguments) {
  SignRequest request;
  std::string error;
  if (!cli::ParseOptions(arguments, SignOptionTable(request), request.positionals, error)) {
    return UsageError("sign", error);
  }
  if (request.help) {
    std::cout << kSignHelp;
    return cli::kExitSuccess;
  }
  if (!CheckSignRequest(request, error)) return UsageError("sign", error);
  const std::string& path = request.positionals.front();
  const SigningOptions& options = request.options;
  std::vector<std::unique_ptr<SigningKey>> keys;
  // The digest tells whether a block can be decoded for its version, and
  // so whose signatures a new block would drop.
  PackageSignatureState state;
  // Keys come first: if one cannot be read, the package is not looked at and the key's error is
  // the one reported.
  if (!ReadSigningKeys(options, keys, error) ||
      !ReadPackageSignatureState(path, true, state, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  // With --append these stay zero and unused, since the block's own version and class are signed
  // again.
  uint32_t version = 0;
  qv::upgradeFile::DeviceClass deviceClass{};
  if (!request.append) {
    // Refusals in this branch are usage errors (status 2), since another option settles them; a
    // refused --append or a failed rewrite ends with status 1.
    if (!request.replace && !CheckNothingDropped(path, state, keys, error)) {
      return UsageError("sign", error);
    }
    if (!ChooseSecurityVersion(options, state, version)) {
      return UsageError("sign", NoSecurityVersionError(path));
    }
    if (!ChooseDeviceClass(options, state, deviceClass)) {
      return UsageError("sign", NoDeviceClassError(path));
    }
  }
  SignatureBlock existing;
  SignatureBlock written;
  // The order matters: evaluation stops at the first failure, so a block that cannot be extended
  // is refused before the rewrite begins.
  if ((request.append && !BlockToExtend(path, options, state, keys, existing, error)) ||
      !RewriteSigned(request.append, state, keys, version, deviceClass, existing, written, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  // The line is built from the block written, not from the options, because the version and class
  // may have been kept from the old block.
  std::cout << (request.append ? "Added to " : "Signed ") << path << ": security version "
            << written.securityVersion << ", device class "
            << qv::upgradeFile::DeviceClassName(written.deviceClass) << ", " << written.count
            << (written.count == 1 ? " signature" : " signatures") << " (" << KeyIdList(written)
            << ")" << std::endl;
  return cli::kExitSuccess;
}

}  // namespace qv::tools
