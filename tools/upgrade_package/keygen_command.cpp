// upgrade-package keygen: makes an Ed25519 key pair for signing packages.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "cli/command_line.h"
#include "cli/option_table.h"
#include "package/signature_keys.h"
#include "tools/common/key_files.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

constexpr const char* kKeygenHelp = R"(Usage: upgrade-package keygen KEY

Makes a new Ed25519 key pair: the private key goes to KEY (mode 0600), the
public key beside it: NAME.pub for a KEY of NAME.pem (release.pem gives
release.pub), KEY.pub for any other KEY (release gives release.pub too).
Both are PEM files as OpenSSL writes them (PKCS#8 and SubjectPublicKeyInfo),
so OpenSSL reads them too. Neither file may exist: keygen never overwrites a
key.

Keep KEY secret: whoever holds it can sign packages that every device
trusting the public key installs. The public key is what devices are built
with.

Options:
  -h, --help  show this help
)";

// NAME.pem gives NAME.pub; any other name gets ".pub" appended.
std::string PublicKeyPath(const std::string& privatePath) {
  const std::string suffix = ".pem";
  const std::size_t slash = privatePath.rfind('/');
  // Only the last path component counts: "keys/release.pem" has 16 characters and its slash at 4,
  // leaving a name of 11.
  const std::size_t nameLength = privatePath.size() - (slash == std::string::npos ? 0 : slash + 1);
  // The strict comparison demands something before the suffix. A file named just ".pem" has length
  // 4, so it gives ".pem.pub" and not ".pub".
  if (nameLength > suffix.size() && privatePath.size() >= suffix.size() &&
      privatePath.compare(privatePath.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return privatePath.substr(0, privatePath.size() - suffix.size()) + ".pub";
  }
  return privatePath + ".pub";
}

// Uses lstat, so a dangling symbolic link counts as existing. Any lstat failure reads as absent,
// which is tolerable because WriteNewFile's exclusive creation has the final say.
bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

int RunKeygen(const std::vector<std::string>& arguments) {
  bool help = false;
  std::vector<std::string> positionals;
  std::string error;
  if (!cli::ParseOptions(arguments, {cli::Flag("help", help, 'h')}, positionals, error)) {
    return UsageError("keygen", error);
  }
  // Help is answered before the positionals are counted, so "keygen --help" works without a KEY.
  if (help) {
    std::cout << kKeygenHelp;
    return cli::kExitSuccess;
  }
  if (positionals.size() != 1) {
    return UsageError("keygen", positionals.empty() ? "missing KEY" : "expected one KEY");
  }
  const std::string privatePath = positionals.front();
  const std::string publicPath = PublicKeyPath(privatePath);
  // Both are checked before either is written, so a refusal writes nothing.
  for (const std::string& path : {privatePath, publicPath}) {
    if (Exists(path)) {
      ReportError(path + " already exists; keygen never overwrites a key");
      return cli::kExitFailure;
    }
  }

  qv::upgradeFile::Ed25519Seed seed{};
  // Generation comes before any file is created, so a failure here leaves nothing to clean up.
  if (!qv::upgradeFile::Ed25519PrivateKey::Generate(seed)) {
    ReportError("the system's random source could not be initialised");
    return cli::kExitFailure;
  }
  // Built while the seed is still intact, because the public key and the key id are taken from
  // this object after the seed has been wiped.
  const qv::upgradeFile::Ed25519PrivateKey key(seed);
  std::string privatePem = qv::upgradeFile::PrivateKeyPem(seed);
  const bool wrotePrivate = WriteNewFile(privatePath, privatePem, 0600, error);
  // Both wipes come before the result is examined, so the seed and the PEM text are cleared
  // whether or not the write succeeded.
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(&privatePem[0], privatePem.size());
  if (!wrotePrivate) {
    ReportError(error);
    return cli::kExitFailure;
  }
  // The private key is written first. If the public key cannot be written, the private file is
  // removed again, so a failed run does not leave half a pair that would make the next run refuse
  // the name.
  if (!WriteNewFile(publicPath, qv::upgradeFile::PublicKeyPem(key.PublicKey()), 0644, error)) {
    ::unlink(privatePath.c_str());
    ReportError(error);
    return cli::kExitFailure;
  }
  // The id printed comes from the key object in memory, not from reading the files back.
  std::cout << "Wrote " << privatePath << " (private key, keep it secret) and " << publicPath
            << " (public key), key id " << qv::upgradeFile::KeyIdHex(key.KeyId()) << std::endl;
  return cli::kExitSuccess;
}

}  // namespace qv::tools
