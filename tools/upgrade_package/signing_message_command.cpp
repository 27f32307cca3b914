// upgrade-package signing-message: the 84 bytes an external signer signs.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "cli/command_line.h"
#include "cli/option_table.h"
#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "tools/common/key_files.h"
#include "tools/common/package_signing.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/signing_options.h"
#include "tools/upgrade_package/staging_directory.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

// Builds the message an outside signer needs for one package and delivers it as raw bytes, to
// standard output or to a file. RunSigningMessage settles the options first, then reads the
// package's state, fills a SignatureBlock from that state and the options, and has the block
// serialise itself with Message(). A file is written by WriteNewFile, or through WriteReplacing
// when --force is given. Mistakes in the command line return through UsageError, while failures to
// read or write are reported and return kExitFailure.
constexpr const char* kSigningMessageHelp =
    R"(Usage: upgrade-package signing-message [--security-version V] [--device-class NAME] [--output FILE [--force]] PACKAGE

Writes the 84 bytes that a signature of PACKAGE signs, for a signer outside
this tool (an HSM through PKCS#11, a key service, an offline machine): the
signature block's magic, the package's length, its SHA-256, the security
version V and the device class NAME. Each is the one given, else that of
the package's signature block; with neither it is a usage error (the
version is never 0 by default). Sign the bytes with
pure Ed25519 (not pre-hashed), e.g.

  openssl pkeyutl -sign -rawin -inkey KEY -in MESSAGE -out SIG

and add the 64-byte SIG with attach-signature --signing-message MESSAGE,
which takes V and NAME from the message.

The bytes go to standard output, which must not be a terminal, or to FILE.
An existing FILE is refused unless --force; PACKAGE itself never is written.
Options:
  --security-version V   the security version to sign
  --device-class NAME    the device class the package is for
  --output FILE          write the message to FILE
  --force                replace an existing FILE
  -h, --help             show this help
)";

// Compares device and inode rather than path text, so another spelling, a symbolic link or a hard
// link to the same file still matches. If either stat fails, as for an output that doesn't exist
// yet, the answer is false.
bool SameFile(const std::string& first, const std::string& second) {
  struct stat a {};
  struct stat b {};
  return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The bytes go to the staging path, and Commit is reached only after they are written in full; a
// failure in an earlier step returns with that step's `error`.
bool WriteReplacing(const std::string& path, const std::string& bytes, std::string& error) {
  StagingDirectory staging;
  if (!staging.Create(path, error)) return false;
  if (!WriteNewFile(staging.FilePath(), bytes, 0644, error)) return false;
  return staging.Commit(error);
}

}  // namespace

int RunSigningMessage(const std::vector<std::string>& arguments) {
  bool help = false;
  bool force = false;
  SigningOptions options;
  std::vector<std::string> outputs;
  std::vector<cli::Option> table = SigningOptionTable(options, false);
  table.push_back(cli::Flag("help", help, 'h'));
  // Collects every --output instead of keeping the last, so that the loop below can refuse a
  // second one.
  table.push_back(cli::Repeated("output", outputs));
  table.push_back(cli::Flag("force", force));
  std::vector<std::string> positionals;
  std::string error;
  if (!cli::ParseOptions(arguments, table, positionals, error)) {
    return UsageError("signing-message", error);
  }
  // Comes before the checks on operands, so --help works without a PACKAGE.
  if (help) {
    std::cout << kSigningMessageHelp;
    return cli::kExitSuccess;
  }
  std::string outputPath;
  for (const std::string& value : outputs) {
    // An empty value is refused before it is stored, so a non-empty outputPath means an earlier
    // pass set it: with "--output a --output b" the second pass finds "a" and stops. Later code
    // can then read an empty outputPath as standard output.
    if (!outputPath.empty()) return UsageError("signing-message", cli::GivenTwice("--output"));
    if (value.empty()) return UsageError("signing-message", "--output needs a FILE");
    outputPath = value;
  }
  if (force && outputPath.empty()) {
    return UsageError("signing-message", "--force goes with --output");
  }
  if (positionals.size() != 1) {
    return UsageError("signing-message",
                      positionals.empty() ? "missing PACKAGE" : "expected one PACKAGE");
  }
  const std::string& path = positionals.front();
  if (outputPath.empty() && ::isatty(STDOUT_FILENO)) {
    return UsageError("signing-message",
                      "standard output is a terminal; give --output FILE or redirect it");
  }
  // Needed above all with --force, which would otherwise replace the package with its own message.
  if (!outputPath.empty() && SameFile(outputPath, path)) {
    ReportError(outputPath + " is the package; the message is never written onto it");
    return cli::kExitFailure;
  }

  PackageSignatureState state;
  if (!ReadPackageSignatureState(path, true, state, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  qv::upgradeFile::SignatureBlock block;
  block.coveredLength = state.packageEnd;
  block.digest = state.digest;
  // Can only be decided after the read, since the package's own block may supply what the options
  // leave out.
  if (!ChooseSecurityVersion(options, state, block.securityVersion)) {
    return UsageError("signing-message", NoSecurityVersionError(path));
  }
  if (!ChooseDeviceClass(options, state, block.deviceClass)) {
    return UsageError("signing-message", NoDeviceClassError(path));
  }
  // Every field of the block must be set by now, because the message is made from them.
  const qv::upgradeFile::SigningMessage message = block.Message();
  const std::string bytes(reinterpret_cast<const char*>(message.data()), message.size());

  if (outputPath.empty()) {
    // WriteAll bypasses the stream's buffer, so anything still held there must go out first to
    // keep its order.
    std::cout.flush();
    if (!qv::upgrader::utils::WriteAll(STDOUT_FILENO, message.data(), message.size())) {
      ReportError(
          qv::upgrader::utils::SystemErrorText("Couldn't write ", "standard output", errno));
      return cli::kExitFailure;
    }
    // No confirmation is printed here: it would land in the same output as the message and corrupt
    // it.
    return cli::kExitSuccess;
  }
  const bool written = force ? WriteReplacing(outputPath, bytes, error)
                             : WriteNewFile(outputPath, bytes, 0644, error);
  if (!written) {
    // The hint hangs on the wording of the error text; if that wording changes, the hint vanishes
    // but the exit status stays the same.
    const bool exists = error.find("already exists") != std::string::npos;
    ReportError(error + (exists ? " (--force replaces it)" : ""));
    return cli::kExitFailure;
  }
  // Prints the values from the block, not the options, so the user also sees those taken from the
  // package.
  std::cout << "Wrote " << outputPath << ": the signing message of " << path
            << " (security version " << block.securityVersion << ", device class "
            << qv::upgradeFile::DeviceClassName(block.deviceClass) << ")" << std::endl;
  return cli::kExitSuccess;
}

}  // namespace qv::tools
