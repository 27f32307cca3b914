// upgrade-package attach-signature: adds a signature made outside the tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "cli/command_line.h"
#include "cli/option_table.h"
#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "tools/common/key_files.h"
#include "tools/upgrade_package/block_signing.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/signing_options.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

namespace sf = qv::upgradeFile::signatureFormat;
using qv::upgradeFile::KeyIdHex;
using qv::upgradeFile::SignatureBlock;
using qv::upgrader::utils::SystemErrorText;
using qv::upgrader::utils::UniqueFd;

// The sizes and limits here are plain text, while the code takes them from kSignatureSize and
// kMaxSignatures; a change of either has to be made here too.
constexpr const char* kAttachHelp =
    R"(Usage: upgrade-package attach-signature --public-key PUB --signature SIG --signing-message MSG [--replace] PACKAGE
       upgrade-package attach-signature --public-key PUB --signature SIG [--security-version V] [--device-class NAME] [--replace] PACKAGE

Adds SIG, a 64-byte Ed25519 signature of PACKAGE's signing message (see
signing-message) made outside this tool, to PACKAGE's signature block. SIG
is first checked against the public key PUB: a signature that does not
verify is refused, and nothing is written.

The security version V and the device class NAME are read from MSG, the
message signing-message wrote and the signer signed; MSG must be PACKAGE's
(its length and SHA-256 are checked). Without MSG, each is the one given,
else that of the package's signature block; with neither it is a usage
error (the version is never 0 by default). Without a block a new one is
made. With a sound block of the same security version and device class SIG
is added to it (at most 4 signatures); a block of another version or class,
or one that is not sound, is refused unless --replace, which makes a new
block holding SIG alone.

PACKAGE is rewritten through a temporary file beside it and renamed into
place: a failed or interrupted run leaves it exactly as it was.
Options:
  --public-key PUB        the signer's public key (PEM)
  --signature SIG         the file holding the 64 signature bytes
  --signing-message MSG   the signing message that was signed
  --security-version V    the security version that was signed
  --device-class NAME     the device class that was signed
  --replace               replace any existing block
  -h, --help              show this help
)";

// Reads up to `capacity` bytes of the file at `path` (`what` names it in
// the error) into `bytes`; callers give one byte more than they expect, to
// tell a longer file.
bool ReadAtMost(const std::string& path, const std::string& what, int extraFlags,
                unsigned char* bytes, std::size_t capacity, std::size_t& length,
                std::string& error) {
  // The signature file is opened without extra flags, so a pipe with a slow writer is waited for.
  // The signing message adds O_NONBLOCK, so opening a FIFO that has no writer does not hang.
  // O_NOCTTY keeps a terminal given as the path from becoming the controlling one.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | extraFlags));
  if (!fd.Valid()) {
    error = SystemErrorText("Couldn't open " + what + " ", path, errno);
    return false;
  }
  if (!qv::upgrader::utils::ReadUpTo(fd.Get(), bytes, capacity, length)) {
    error = SystemErrorText("Couldn't read " + what + " ", path, errno);
    return false;
  }
  return true;
}

bool ReadSignatureFile(const std::string& path, qv::upgradeFile::Ed25519Signature& signature,
                       std::string& error) {
  // With room for 65 bytes, a file of 64 gives a length of 64, while files of 65 and of 5000 bytes
  // both give 65; that is why the error can only say "more than 64". A signature saved as 128 hex
  // digits is refused this way.
  unsigned char bytes[sf::kSignatureSize + 1];
  std::size_t length = 0;
  if (!ReadAtMost(path, "signature file", 0, bytes, sizeof bytes, length, error)) return false;
  if (length != sf::kSignatureSize) {
    error = "signature file " + path + " holds " +
            (length > sf::kSignatureSize ? "more than 64" : std::to_string(length)) +
            " bytes; an Ed25519 signature is 64 raw bytes";
    return false;
  }
  // Reached only with exactly 64 bytes read, so on failure `signature` keeps what it held.
  std::copy(bytes, bytes + sf::kSignatureSize, signature.begin());
  return true;
}

// Reads the signing message at `path`, checks that it is that of the
// package of `state`, and takes its security version and device class.
bool ReadSigningMessageFile(const std::string& path, const std::string& packagePath,
                            const PackageSignatureState& state, uint32_t& version,
                            qv::upgradeFile::DeviceClass& deviceClass, std::string& error) {
  unsigned char bytes[sf::kSigningMessageSize + 1];
  std::size_t length = 0;
  if (!ReadAtMost(path, "signing message", O_NONBLOCK, bytes, sizeof bytes, length, error)) {
    return false;
  }
  // `bytes` is not initialised, so the class is copied out only when the whole message was read.
  // In the test that follows, the length comes first for the same reason: a short file is refused
  // before its magic or class is looked at.
  qv::upgradeFile::DeviceClass field{};
  if (length == sf::kSigningMessageSize) {
    std::copy(bytes + sf::kDeviceClassOffset, bytes + sf::kDeviceClassOffset + sf::kDeviceClassSize,
              field.begin());
  }
  if (length != sf::kSigningMessageSize ||
      !std::equal(sf::kMagic, sf::kMagic + sf::kMagicSize, bytes) ||
      !qv::upgradeFile::ValidDeviceClass(field)) {
    error = path + " is not a signing message: signing-message writes " +
            std::to_string(sf::kSigningMessageSize) + " bytes beginning with the block's magic";
    return false;
  }
  const uint64_t covered = sf::DecodeBigEndian64(bytes + sf::kCoveredLengthOffset);
  // The length is compared before the digest because it gives the clearer message: for a message
  // made when the package had 1000 bytes and a package that now has 1200, the error names both
  // numbers.
  if (covered != state.packageEnd) {
    error = path + " is the signing message of a package of " + std::to_string(covered) +
            " bytes; " + packagePath + " is " + std::to_string(state.packageEnd) +
            " bytes long (a message of another package, or one made before it changed)";
    return false;
  }
  // Catches a package of the same length but other contents, which the length test lets through.
  if (!std::equal(state.digest.begin(), state.digest.end(), bytes + sf::kDigestOffset)) {
    error = path + " holds another SHA-256 than that of " + packagePath +
            " (a message of another package, or one made before it changed)";
    return false;
  }
  const unsigned char* v = bytes + sf::kSecurityVersionOffset;
  // The version is stored big-endian: the bytes 00 00 01 02 give 258. Each of the first three is
  // widened to uint32_t before its shift, since a high first byte shifted as a signed int would
  // run into the sign bit. Both results are set only here, after all the checks, so a refused
  // message leaves them alone.
  version = uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3];
  deviceClass = field;
  return true;
}

// What attach-signature was asked for. Each file option is needed once; a
// second is refused after the signing options' checks.
struct AttachRequest {
  bool help = false;
  bool replace = false;
  SigningOptions options;
  // Lists rather than single strings, so that the number of times an option was given can be
  // checked after the parse.
  std::vector<std::string> publicKeys, signatures, messages;
  std::vector<std::string> positionals;
};

// The parse writes through this table into `request`, so `request` has to outlive the table and is
// read only after the parse.
std::vector<cli::Option> AttachOptionTable(AttachRequest& request) {
  std::vector<cli::Option> table = SigningOptionTable(request.options, false);
  table.push_back(cli::Flag("help", request.help, 'h'));
  table.push_back(cli::Repeated("public-key", request.publicKeys));
  table.push_back(cli::Repeated("signature", request.signatures));
  table.push_back(cli::Repeated("signing-message", request.messages));
  table.push_back(cli::Flag("replace", request.replace));
  return table;
}

// The checks of the command line that follow its parse. False with
// `error` set: a usage error.
bool CheckAttachRequest(const AttachRequest& request, std::string& error) {
  // The order of the checks decides which single error is shown: a second --signing-message is
  // reported before a missing --public-key, and a missing PACKAGE comes last. Once they have
  // passed, each of the three required lists holds exactly one element, so the caller may use
  // front() on them.
  const SigningOptions& options = request.options;
  if (request.messages.size() > 1) {
    error = cli::GivenTwice("--signing-message");
    return false;
  }
  // The message already holds both values. Taking an option as well would leave two sources that
  // can disagree, say version 5 in the message and 6 on the command line.
  if (request.messages.size() == 1 && (options.securityVersionGiven || options.deviceClassGiven)) {
    error =
        "--signing-message gives the security version and the device class; "
        "leave out --security-version and --device-class";
    return false;
  }
  if (request.publicKeys.size() != 1) {
    error = request.publicKeys.empty() ? "missing --public-key" : cli::GivenTwice("--public-key");
    return false;
  }
  if (request.signatures.size() != 1) {
    error = request.signatures.empty() ? "missing --signature" : cli::GivenTwice("--signature");
    return false;
  }
  if (request.positionals.size() != 1) {
    error = request.positionals.empty() ? "missing PACKAGE" : "expected one PACKAGE";
    return false;
  }
  return true;
}

// The block SIG joins: the package's sound block, checked to be of
// `version` and `deviceClass` with room for SIG and without a signature of
// `keyId`; or, without a block or with --replace, a new empty one. False
// with `error` set.
bool BlockToJoin(const std::string& path, bool replace, const PackageSignatureState& state,
                 uint32_t version, const qv::upgradeFile::DeviceClass& deviceClass,
                 const qv::upgradeFile::SignatureKeyId& keyId, SignatureBlock& block,
                 std::string& error) {
  std::string blockError;
  const bool sound = state.SoundBlock(block, blockError);
  // Bytes after the package that do not form a sound block are refused instead of being quietly
  // dropped. With a tail length of 0 the package is simply unsigned, and a new block is made
  // below.
  if (!replace && !sound && state.tailLength > 0) {
    error = path + ": " + blockError + " (--replace makes a new block)";
    return false;
  }
  if (sound && !replace) {
    // One block has a single version and device class for all its signatures, so the new one can
    // join only if both agree.
    if (!CheckBlockFields(path, block, version, deviceClass, " (--replace makes a new block)",
                          error)) {
      return false;
    }
    // AddSignature writes to entries[count] without a test of its own; this check keeps that index
    // in range. A block of 3 still takes one more, at index 3.
    if (block.count == sf::kMaxSignatures) {
      error = path + ": the signature block already holds " + std::to_string(sf::kMaxSignatures) +
              " signatures";
      return false;
    }
    return CheckNotSignedBy(path, block, {keyId}, error);
  }
  // SoundBlock above was given the same object, and with --replace it may have filled it with the
  // old block; starting over drops the old signatures. The length and digest come from `state`, so
  // the new block describes the package as it was read.
  block = SignatureBlock();
  block.coveredLength = state.packageEnd;
  block.digest = state.digest;
  block.securityVersion = version;
  block.deviceClass = deviceClass;
  return true;
}

// Adds SIG to `block` once it checks against PUB over the block's signing
// message. False with `error` set when it does not.
bool AddSignature(const AttachRequest& request, const std::string& path,
                  const qv::upgradeFile::Ed25519PublicKey& publicKey,
                  const qv::upgradeFile::Ed25519Signature& signature, SignatureBlock& block,
                  std::string& error) {
  // The message is built from the block's fields, not taken from the MSG file, so SIG is checked
  // against exactly what would be written. A signature made for version 5 but attached with
  // --security-version 6 fails here, as does one made by another key.
  if (!qv::upgradeFile::VerifyEd25519(block.Message(), signature, publicKey)) {
    error = request.signatures.front() + " is not a signature by " + request.publicKeys.front() +
            " of the signing message of " + path + " with security version " +
            std::to_string(block.securityVersion) + " and device class " +
            qv::upgradeFile::DeviceClassName(block.deviceClass);
    return false;
  }
  // count is the index of the first free entry; it is raised only after both parts of the entry
  // are filled in.
  block.entries[block.count].keyId = qv::upgradeFile::KeyIdOf(publicKey);
  block.entries[block.count].signature = signature;
  ++block.count;
  return true;
}

// Rewrites the package with `block`, provided it is still the package
// whose digest `state` holds.
bool RewriteWithAttached(const PackageSignatureState& state, const SignatureBlock& block,
                         std::string& error) {
  // RewriteWithBlock passes in the digest of the bytes it has just copied. SIG was verified for
  // the digest in `state`, read earlier, so if the file changed in between, the signature would
  // not fit the copy; returning false here stops the rewrite before the package is replaced. The
  // captures by reference are sound because the function is used only during the call below.
  const BlockMaker makeBlock = [&](const qv::upgradeFile::Sha256Digest& digest,
                                   SignatureBlock& made, std::string& makeError) {
    if (digest != state.digest) {
      makeError = "the package changed while the signature was attached";
      return false;
    }
    made = block;
    return true;
  };
  return RewriteWithBlock(state, makeBlock, error);
}

}  // namespace

// Works in a fixed order: parse, read the inputs, settle the version and class, build the block,
// verify SIG, and only then write. Mistakes on the command line end through UsageError, while
// files that cannot be read or do not fit together end with kExitFailure.
int RunAttachSignature(const std::vector<std::string>& arguments) {
  AttachRequest request;
  std::string error;
  if (!cli::ParseOptions(arguments, AttachOptionTable(request), request.positionals, error)) {
    return UsageError("attach-signature", error);
  }
  // Comes before the check of the request, so that --help works alone, without the required
  // options.
  if (request.help) {
    std::cout << kAttachHelp;
    return cli::kExitSuccess;
  }
  if (!CheckAttachRequest(request, error)) return UsageError("attach-signature", error);
  const std::string& publicKeyPath = request.publicKeys.front();
  const std::string& signaturePath = request.signatures.front();
  const std::string& path = request.positionals.front();
  qv::upgradeFile::Ed25519PublicKey publicKey{};
  qv::upgradeFile::Ed25519Signature signature{};
  PackageSignatureState state;
  // The chain stops at the first failure, so `error` belongs to the input that failed and the
  // later ones are not read.
  if (!ReadPublicKeyFile(publicKeyPath, publicKey, error) ||
      !ReadSignatureFile(signaturePath, signature, error) ||
      !ReadPackageSignatureState(path, true, state, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  uint32_t version = 0;
  qv::upgradeFile::DeviceClass deviceClass{};
  // MSG settles both values at once; without it the two Choose functions do, from the options or
  // the package's state. They are called inside the conditions, so the device class is chosen only
  // after a version was found. A value found nowhere is a usage error, but a MSG that does not fit
  // is a failure.
  if (!request.messages.empty()) {
    if (!ReadSigningMessageFile(request.messages.front(), path, state, version, deviceClass,
                                error)) {
      ReportError(error);
      return cli::kExitFailure;
    }
  } else if (!ChooseSecurityVersion(request.options, state, version)) {
    return UsageError("attach-signature", NoSecurityVersionError(path));
  } else if (!ChooseDeviceClass(request.options, state, deviceClass)) {
    return UsageError("attach-signature", NoDeviceClassError(path));
  }
  const std::string className = qv::upgradeFile::DeviceClassName(deviceClass);
  const qv::upgradeFile::SignatureKeyId keyId = qv::upgradeFile::KeyIdOf(publicKey);
  SignatureBlock block;
  // Each step needs the one before: BlockToJoin fills `block`, AddSignature verifies SIG over it
  // and adds the entry, and the rewrite puts it on disk. A refusal in either of the first two
  // leaves the package untouched.
  if (!BlockToJoin(path, request.replace, state, version, deviceClass, keyId, block, error) ||
      !AddSignature(request, path, publicKey, signature, block, error) ||
      !RewriteWithAttached(state, block, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  // The count includes the new signature, so a package that had no block shows 1.
  std::cout << "Attached to " << path << ": key id " << KeyIdHex(keyId) << ", security version "
            << version << ", device class " << className << "; the block holds " << block.count
            << (block.count == 1 ? " signature" : " signatures") << std::endl;
  return cli::kExitSuccess;
}

}  // namespace qv::tools
