// Reading and writing the Ed25519 key files of the signing commands.
//
// Keys are PEM files as OpenSSL writes them (package/signature_keys.h).
// Reading a private key that group or others may read prints a warning on
// standard error, since such a key is as good as published.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "package/signature_keys.h"
#include "tools/common/secret_text.h"

namespace qv::tools {

// The public key in the file at `path`. False with `error` set (naming the
// file) when it cannot be read or is not an Ed25519 public key.
bool ReadPublicKeyFile(const std::string& path, qv::upgradeFile::Ed25519PublicKey& key,
                       std::string& error);

// Gives the passphrase of the encrypted key that `keyName` names ("private
// key k.pem"). False with `error` set when there is none to be had.
using PassphraseSource =
    std::function<bool(const std::string& keyName, SecretText& passphrase, std::string& error)>;

// The private key in the file at `path` ("-": standard input), ready to
// sign. An encrypted PKCS#8 key ("ENCRYPTED PRIVATE KEY") is decrypted by
// libcrypto with the passphrase `passphrase` gives. False with `error` set
// when it cannot be read, cannot be decrypted or is not an Ed25519 private
// key (naming the algorithm it is, when known).
bool ReadPrivateKeyFile(const std::string& path,
                        std::unique_ptr<qv::upgradeFile::Ed25519PrivateKey>& key,
                        std::string& error, const PassphraseSource& passphrase = nullptr);

// Writes `text` to a new file at `path` with `mode`; refuses an existing
// entry of any kind. On failure nothing is left at `path`.
bool WriteNewFile(const std::string& path, const std::string& text, unsigned mode,
                  std::string& error);

}  // namespace qv::tools
