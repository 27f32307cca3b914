#include "tools/common/key_files.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"

namespace qv::tools {

namespace {

using qv::upgrader::utils::SystemErrorText;
using qv::upgrader::utils::UniqueFd;

// A PEM key is well under a kilobyte; anything much larger is not a key.
constexpr std::size_t kMaxKeyFileSize = 16 * 1024;

// Reads what `fd` holds into `text`, wiping what it read on the way.
// `name` is the file as messages name it.
bool ReadKeyText(int fd, const std::string& name, std::string& text, std::string& error) {
  unsigned char buffer[1024];
  for (;;) {
    const ssize_t got = qv::upgrader::utils::ReadOnce(fd, buffer, sizeof buffer);
    if (got < 0) {
      error = SystemErrorText("Couldn't read key file ", name, errno);
      sodium_memzero(buffer, sizeof buffer);
      return false;
    }
    if (got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
    if (text.size() > kMaxKeyFileSize) {
      error = "key file " + name + " is too large to be a key";
      sodium_memzero(buffer, sizeof buffer);
      return false;
    }
  }
  sodium_memzero(buffer, sizeof buffer);
  return true;
}

// Reads the whole file at `path` into `text`.
bool ReadKeyFile(const std::string& path, std::string& text, struct stat& status,
                 std::string& error) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    error = SystemErrorText("Couldn't open key file ", path, errno);
    return false;
  }
  if (::fstat(fd.Get(), &status) != 0) {
    error = SystemErrorText("Couldn't read key file ", path, errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = "key file " + path + " is not a regular file";
    return false;
  }
  return ReadKeyText(fd.Get(), path, text, error);
}

// The name of a libcrypto key type, for a key that is not Ed25519.
std::string KeyTypeName(int type) {
  switch (type) {
    case EVP_PKEY_RSA:
      return "an RSA key";
    case EVP_PKEY_RSA_PSS:
      return "an RSA-PSS key";
    case EVP_PKEY_EC:
      return "an EC key (ECDSA)";
    case EVP_PKEY_DSA:
      return "a DSA key";
    case EVP_PKEY_X25519:
      return "an X25519 key";
    case EVP_PKEY_X448:
      return "an X448 key";
    case EVP_PKEY_ED448:
      return "an Ed448 key";
    default:
      return "a key of another algorithm";
  }
}

int CopyPassphrase(char* buffer, int size, int, void* passphrase) {
  const std::string& text = static_cast<const SecretText*>(passphrase)->text;
  if (size <= 0 || text.size() > static_cast<std::size_t>(size)) return -1;
  std::copy(text.begin(), text.end(), buffer);
  return static_cast<int>(text.size());
}

// Decrypts an "ENCRYPTED PRIVATE KEY" block with libcrypto into `seed`.
bool DecryptPrivateKey(const std::string& pem, const std::string& name,
                       const PassphraseSource& passphrase, qv::upgradeFile::Ed25519Seed& seed,
                       std::string& error) {
  SecretText secret;
  if (!passphrase) {
    error = name + " is encrypted and no passphrase can be had";
    return false;
  }
  if (!passphrase(name, secret, error)) return false;
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          BIO_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, CopyPassphrase, &secret) : nullptr,
      EVP_PKEY_free);
  ERR_clear_error();
  if (!key) {
    error = name + " cannot be decrypted: a wrong passphrase, or a damaged key";
    return false;
  }
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_ED25519) {
    error = name + ": " + KeyTypeName(EVP_PKEY_base_id(key.get())) + ", not an Ed25519 key";
    return false;
  }
  std::size_t length = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &length) != 1 || length != seed.size()) {
    sodium_memzero(seed.data(), seed.size());
    error = name + ": libcrypto did not give the Ed25519 key's 32 bytes";
    return false;
  }
  return true;
}

}  // namespace

bool ReadPublicKeyFile(const std::string& path, qv::upgradeFile::Ed25519PublicKey& key,
                       std::string& error) {
  std::string text;
  struct stat status {};
  if (!ReadKeyFile(path, text, status, error)) return false;
  std::string reason;
  if (!qv::upgradeFile::ParsePublicKeyPem(text, key, reason)) {
    error = "public key " + path + ": " + reason;
    return false;
  }
  return true;
}

bool ReadPrivateKeyFile(const std::string& path,
                        std::unique_ptr<qv::upgradeFile::Ed25519PrivateKey>& key,
                        std::string& error, const PassphraseSource& passphrase) {
  SecretText pem;
  struct stat status {};
  const bool fromInput = path == "-";
  const std::string name = fromInput ? "standard input" : path;
  if (fromInput ? !ReadKeyText(STDIN_FILENO, name, pem.text, error)
                : !ReadKeyFile(path, pem.text, status, error)) {
    return false;
  }
  qv::upgradeFile::Ed25519Seed seed{};
  if (pem.text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) {
    if (!DecryptPrivateKey(pem.text, "private key " + name, passphrase, seed, error)) return false;
  } else {
    std::string reason;
    if (!qv::upgradeFile::ParsePrivateKeyPem(pem.text, seed, reason)) {
      error = "private key " + name + ": " + reason;
      return false;
    }
  }
  key = std::make_unique<qv::upgradeFile::Ed25519PrivateKey>(seed);
  sodium_memzero(seed.data(), seed.size());
  if (!fromInput && (status.st_mode & 077) != 0) {
    std::cout.flush();
    std::cerr << "upgrade-package: warning: private key " << path
              << " can be read by group or others (mode 0" << std::oct << (status.st_mode & 0777)
              << std::dec << "); restrict it with chmod 600" << std::endl;
  }
  return true;
}

bool WriteNewFile(const std::string& path, const std::string& text, unsigned mode,
                  std::string& error) {
  const UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.Valid()) {
    error = errno == EEXIST ? path + " already exists; it is not overwritten"
                            : SystemErrorText("Couldn't create ", path, errno);
    return false;
  }
  // The creation mask may have taken bits that are wanted, never added any.
  if (::fchmod(fd.Get(), mode) != 0 ||
      !qv::upgrader::utils::WriteAll(fd.Get(), reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size()) ||
      ::fsync(fd.Get()) != 0) {
    error = SystemErrorText("Couldn't write ", path, errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace qv::tools
