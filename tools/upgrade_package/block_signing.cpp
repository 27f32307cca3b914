/*
 * Opens signing keys, makes signature blocks with them and writes the blocks behind the package's
 * bytes. ReadSigningKeys turns paths and PKCS#11 URIs into keys, and SignedBlock has them sign one
 * common message. A block reaches the file in one of two ways: RewriteWithBlock builds a complete
 * new copy and puts it in the package's place, while AppendBlock adds to the file directly. The
 * functions that can fail return false with `error` set.
 */
#include "tools/upgrade_package/block_signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "package/sha256.h"
#include "tools/common/key_files.h"
#include "tools/upgrade_package/passphrase_source.h"
#include "tools/upgrade_package/pkcs11_key.h"
#include "tools/upgrade_package/pkcs11_uri.h"
#include "tools/upgrade_package/staging_directory.h"

namespace qv::tools {

namespace {

namespace sf = qv::upgradeFile::signatureFormat;
using qv::upgradeFile::EncodedSignatureBlock;
using qv::upgradeFile::Sha256;
using qv::upgradeFile::Sha256Digest;
using qv::upgradeFile::SignatureBlock;
using qv::upgrader::utils::SystemErrorText;
using qv::upgrader::utils::UniqueFd;

constexpr std::size_t kCopyBufferSize = 64 * 1024;

// Reads exactly `length` bytes from `fd` at its offset, hashing them and,
// when `outputFd` is valid, writing them there.
bool CopyAndHash(int fd, const std::string& path, uint64_t length, int outputFd,
                 const std::string& outputPath, Sha256Digest& digest, std::string& error) {
  std::vector<unsigned char> buffer(kCopyBufferSize);
  Sha256 hash;
  while (length > 0) {
    // The minimum is taken in 64 bits and narrowed afterwards, so a large length is not cut off
    // where size_t is smaller. A length of 150000 is read as 65536, 65536 and 18928 bytes.
    const auto size = static_cast<std::size_t>(std::min<uint64_t>(length, buffer.size()));
    if (!ReadPackageBytes(fd, path, buffer.data(), size, error)) return false;
    // The same buffer is hashed and then written, so the digest is that of the copy's bytes even
    // if the input file changes meanwhile.
    hash.Update(buffer.data(), size);
    if (outputFd >= 0 && !qv::upgrader::utils::WriteAll(outputFd, buffer.data(), size)) {
      error = SystemErrorText("Couldn't write ", outputPath, errno);
      return false;
    }
    length -= size;
  }
  digest = hash.Finish();
  return true;
}

bool WriteBlock(int fd, const std::string& path, const SignatureBlock& block, std::string& error) {
  EncodedSignatureBlock encoded{};
  if (!qv::upgradeFile::EncodeSignatureBlock(block, encoded)) {
    error = "a signature block holds 1 to 4 signatures";
    return false;
  }
  // Only the block's own encoded size is written, which need not be the whole buffer.
  if (!qv::upgrader::utils::WriteAll(fd, encoded.data(), block.EncodedSize())) {
    error = SystemErrorText("Couldn't write ", path, errno);
    return false;
  }
  return true;
}

}  // namespace

bool SignedBlock(uint64_t packageEnd, const Sha256Digest& digest, uint32_t version,
                 const qv::upgradeFile::DeviceClass& deviceClass,
                 const std::vector<std::unique_ptr<SigningKey>>& keys, SignatureBlock& block,
                 std::string& error) {
  SignatureBlock made;
  made.coveredLength = packageEnd;
  made.digest = digest;
  made.securityVersion = version;
  made.deviceClass = deviceClass;
  // Made before there are any entries and used for every key: the message does not depend on the
  // signatures, so one added later leaves the earlier ones valid.
  const qv::upgradeFile::SigningMessage message = made.Message();
  for (const auto& key : keys) {
    // Keeps the index into `entries` in range. ReadSigningKeys refuses a longer list of keys
    // beforehand.
    if (made.count == sf::kMaxSignatures) break;
    qv::upgradeFile::Ed25519Signature signature{};
    if (!key->Sign(message, signature, error)) return false;
    // A token signs out of sight: what it gave must be a signature of its
    // own public key before anything is written.
    if (!qv::upgradeFile::VerifyEd25519(message, signature, key->PublicKey())) {
      error = key->Name() + ": the signature made does not verify with its public key (key id " +
              qv::upgradeFile::KeyIdHex(key->KeyId()) + "); nothing was written";
      return false;
    }
    made.entries[made.count].keyId = key->KeyId();
    made.entries[made.count].signature = signature;
    ++made.count;
  }
  // Set only when every signature was made and verified, so a key that fails leaves the caller's
  // block unchanged. Without keys the block has no signatures, and WriteBlock refuses to write it.
  block = made;
  return true;
}

bool RewriteWithBlock(const PackageSignatureState& state, const BlockMaker& makeBlock,
                      std::string& error) {
  const UniqueFd input(::open(state.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!input.Valid()) {
    error = SystemErrorText("Couldn't open ", state.path, errno);
    return false;
  }
  // Through a symbolic link the package itself is replaced, not the link.
  char* resolved = ::realpath(state.path.c_str(), nullptr);
  if (resolved == nullptr) {
    error = SystemErrorText("Couldn't open ", state.path, errno);
    return false;
  }
  // Copied into a string so that the buffer realpath allocated can be freed at once, before any of
  // the returns below.
  const std::string packagePath = resolved;
  std::free(resolved);
  // Until Commit at the end the package is only read; each return before that leaves it as it was.
  StagingDirectory staging;
  if (!staging.Create(packagePath, error)) {
    error = state.path + ": " + error;
    return false;
  }
  const std::string& stagedPath = staging.FilePath();
  // O_EXCL makes sure that the file is new. It stays readable by the owner alone until it is
  // complete and gets the package's mode.
  UniqueFd output(
      ::open(stagedPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!output.Valid()) {
    error = SystemErrorText("Couldn't create ", stagedPath, errno);
    return false;
  }
  Sha256Digest digest{};
  // Only the bytes up to packageEnd are copied, so an old block behind them is left out: of 1000
  // package bytes followed by a block, the copy gets the 1000, and the new block follows directly.
  if (!CopyAndHash(input.Get(), state.path, state.packageEnd, output.Get(), stagedPath, digest,
                   error)) {
    return false;
  }
  SignatureBlock block;
  // The callback gets the digest of the copy itself, so it can sign exactly what was written or
  // refuse if that is not what it expected.
  if (!makeBlock(digest, block, error)) {
    error = state.path + ": " + error;
    return false;
  }
  if (!WriteBlock(output.Get(), stagedPath, block, error)) return false;
  // fchmod is not subject to the umask, so the copy gets the package's permission bits exactly.
  // The mask drops the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
  if (::fchmod(output.Get(), state.permissions & 0777) != 0) {
    error = SystemErrorText("Couldn't set the mode of ", stagedPath, errno);
    return false;
  }
  // Closed and checked before Commit, because a write error that shows only on close must not lead
  // to the package being replaced by a damaged copy.
  if (!output.Close()) {
    error = SystemErrorText("Couldn't write ", stagedPath, errno);
    return false;
  }
  if (!staging.Commit(error)) {
    error = state.path + ": " + error;
    return false;
  }
  return true;
}

bool HashWrittenPackage(const std::string& path, uint64_t& length, Sha256Digest& digest,
                        std::string& error) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat status {};
  if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0) {
    error = SystemErrorText("Couldn't open ", path, errno);
    return false;
  }
  length = static_cast<uint64_t>(status.st_size);
  // An output descriptor of -1 makes CopyAndHash hash without writing. The length was taken from
  // the open descriptor, so it and the digest belong to the same file even if the path is given to
  // another one.
  return CopyAndHash(fd.Get(), path, length, -1, path, digest, error);
}

bool AppendBlock(const std::string& path, const SignatureBlock& block, std::string& error) {
  // O_APPEND puts the block at the end without a seek. O_NOFOLLOW makes the open fail when the
  // path's last part is a symbolic link, whereas RewriteWithBlock follows one.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    error = SystemErrorText("Couldn't open ", path, errno);
    return false;
  }
  return WriteBlock(fd.Get(), path, block, error);
}

bool CheckBlockFields(const std::string& path, const SignatureBlock& block, uint32_t version,
                      const qv::upgradeFile::DeviceClass& deviceClass, const std::string& hint,
                      std::string& error) {
  // The version and class are part of the message each signer signs, so signatures in one block
  // must share them. `hint` ends either error and lets the caller name a way out.
  if (block.securityVersion != version) {
    error = path + ": its signature block has security version " +
            std::to_string(block.securityVersion) + ", not " + std::to_string(version) + hint;
    return false;
  }
  if (block.deviceClass != deviceClass) {
    error = path + ": its signature block is for device class " +
            qv::upgradeFile::DeviceClassName(block.deviceClass) + ", not " +
            qv::upgradeFile::DeviceClassName(deviceClass) + hint;
    return false;
  }
  return true;
}

bool CheckNotSignedBy(const std::string& path, const SignatureBlock& block,
                      const std::vector<qv::upgradeFile::SignatureKeyId>& keyIds,
                      std::string& error) {
  for (const auto& keyId : keyIds) {
    for (std::size_t i = 0; i < block.count; ++i) {
      if (block.entries[i].keyId == keyId) {
        error = path + ": key id " + qv::upgradeFile::KeyIdHex(keyId) +
                " has already signed the package";
        return false;
      }
    }
  }
  return true;
}

bool ReadSigningKeys(const SigningOptions& options, std::vector<std::unique_ptr<SigningKey>>& keys,
                     std::string& error) {
  const std::vector<std::string>& paths = options.keyPaths;
  // Checked before a key is opened, so that nobody is asked for a PIN or passphrase in vain.
  if (paths.size() > sf::kMaxSignatures) {
    error = "at most " + std::to_string(sf::kMaxSignatures) + " keys sign a package (" +
            std::to_string(paths.size()) + " given)";
    return false;
  }
  std::string modulePath = options.pkcs11Module;
  // The option wins over the environment variable. With neither the path stays empty, which
  // matters only if one of the keys is a PKCS#11 URI.
  if (modulePath.empty()) {
    const char* fromEnvironment = std::getenv("UPGRADE_PACKAGE_PKCS11_MODULE");
    if (fromEnvironment != nullptr) modulePath = fromEnvironment;
  }
  // --passin is read once, whichever key needs it first.
  SecretText passin;
  bool passinRead = false;
  const auto secretFor = [&](const std::string& prompt, SecretText& secret, std::string& why) {
    if (!options.passin.empty()) {
      // passinRead is set only after a successful read; from then on every key and token gets the
      // same text. Without --passin each secret is asked for separately, and only at a terminal.
      if (!passinRead && !ReadPassphrase(options.passin, passin, why)) return false;
      passinRead = true;
      secret.text = passin.text;
      return true;
    }
    if (!CanPrompt()) {
      why = "standard input is not a terminal, so it is not asked for: give --passin SOURCE";
      return false;
    }
    return PromptPassphrase(prompt, secret, why);
  };
  const PinSource pinSource = [&](const std::string& token, SecretText& pin, std::string& why) {
    if (secretFor("PIN for token \"" + token + "\": ", pin, why)) return true;
    why = "token \"" + token +
          "\" needs a PIN (pin-value= or pin-source= in the URI, or --passin): " + why;
    return false;
  };
  const PassphraseSource passphraseSource = [&](const std::string& keyName, SecretText& passphrase,
                                                std::string& why) {
    if (secretFor("Passphrase for " + keyName + ": ", passphrase, why)) return true;
    why = keyName + " is encrypted: " + why;
    return false;
  };
  std::vector<std::unique_ptr<SigningKey>> read;
  std::set<qv::upgradeFile::SignatureKeyId> seen;
  for (const std::string& path : paths) {
    std::unique_ptr<SigningKey> key;
    if (IsPkcs11Uri(path)) {
      if (!OpenPkcs11Key(path, modulePath, pinSource, key, error)) return false;
    } else {
      std::unique_ptr<qv::upgradeFile::Ed25519PrivateKey> fileKey;
      if (!ReadPrivateKeyFile(path, fileKey, error, passphraseSource)) return false;
      key = std::make_unique<FileSigningKey>(
          "private key " + (path == "-" ? std::string("standard input") : path),
          std::move(fileKey));
    }
    // Compared by key id, not by path, so one key is caught even when it is given through two file
    // names, or once as a file and once as a token.
    if (!seen.insert(key->KeyId()).second) {
      error =
          key->Name() + " (key id " + qv::upgradeFile::KeyIdHex(key->KeyId()) + ") is given twice";
      return false;
    }
    read.push_back(std::move(key));
  }
  // Handed over only when all the keys were opened, so the caller never sees part of the list.
  keys = std::move(read);
  return true;
}

}  // namespace qv::tools
