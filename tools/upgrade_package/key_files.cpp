/*
 * Loads PEM key files into key objects and creates new files for freshly made keys. Both readers
 * go through ReadKeyFile, which bounds the size and hands back the file's status, and then pass
 * the text to the PEM parser. The private reader also keeps the text in a WipedText and uses the
 * returned status to judge the file's mode. Writing is separate and relies on exclusive creation.
 */
#include "tools/upgrade_package/key_files.h"

#include <fcntl.h>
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

// Reads the whole file at `path` into `text`, wiping what it read on the way.
bool ReadKeyFile(const std::string& path, std::string& text, struct stat& status,
                 std::string& error) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    error = SystemErrorText("Couldn't open key file ", path, errno);
    return false;
  }
  // The status comes from the open descriptor, not the path, so the type checked here and the mode
  // tested later belong to the very file that is read.
  if (::fstat(fd.Get(), &status) != 0) {
    error = SystemErrorText("Couldn't read key file ", path, errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = "key file " + path + " is not a regular file";
    return false;
  }
  unsigned char buffer[1024];
  for (;;) {
    const ssize_t got = qv::upgrader::utils::ReadOnce(fd.Get(), buffer, sizeof buffer);
    if (got < 0) {
      error = SystemErrorText("Couldn't read key file ", path, errno);
      sodium_memzero(buffer, sizeof buffer);
      return false;
    }
    if (got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
    // The test follows the append, so a file of exactly 16384 bytes passes, and a larger one is
    // given up at most one buffer past the limit.
    if (text.size() > kMaxKeyFileSize) {
      error = "key file " + path + " is too large to be a key";
      sodium_memzero(buffer, sizeof buffer);
      return false;
    }
  }
  sodium_memzero(buffer, sizeof buffer);
  return true;
}

// Wipes a string that held key material when it goes out of scope.
struct WipedText {
  // Running in the destructor covers the early returns of ReadPrivateKeyFile too. The empty check
  // avoids a pointless wipe when nothing was read.
  ~WipedText() {
    if (!text.empty()) sodium_memzero(&text[0], text.size());
  }
  std::string text;
};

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
                        std::string& error) {
  WipedText pem;
  struct stat status {};
  if (!ReadKeyFile(path, pem.text, status, error)) return false;
  qv::upgradeFile::Ed25519Seed seed{};
  std::string reason;
  if (!qv::upgradeFile::ParsePrivateKeyPem(pem.text, seed, reason)) {
    error = "private key " + path + ": " + reason;
    return false;
  }
  // The caller's pointer is replaced only once parsing has succeeded. The local seed is wiped
  // after the key object has been built from it.
  key = std::make_unique<qv::upgradeFile::Ed25519PrivateKey>(seed);
  sodium_memzero(seed.data(), seed.size());
  // Any group or other bit triggers the warning: 0640 & 077 is 040, while 0600 & 077 is 0. The key
  // is still returned.
  if ((status.st_mode & 077) != 0) {
    // Flushing standard output first keeps the warning after earlier output when both streams go
    // to one terminal.
    std::cout.flush();
    std::cerr << "upgrade-package: warning: private key " << path
              << " can be read by group or others (mode 0" << std::oct << (status.st_mode & 0777)
              << std::dec << "); restrict it with chmod 600" << std::endl;
  }
  return true;
}

bool WriteNewFile(const std::string& path, const std::string& text, unsigned mode,
                  std::string& error) {
  // O_CREAT with O_EXCL makes the existence test and the creation one step, so no other process
  // can slip a file in between.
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
    // The message is built before the unlink, which could change errno.
    error = SystemErrorText("Couldn't write ", path, errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace qv::tools
