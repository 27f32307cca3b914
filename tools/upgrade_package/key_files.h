// Reading and writing the Ed25519 key files of the signing commands.
//
// Keys are PEM files as OpenSSL writes them (package/signature_keys.h).
// Reading a private key that group or others may read prints a warning on
// standard error, since such a key is as good as published.
#pragma once

#include <memory>
#include <string>

#include "package/signature_keys.h"

namespace qv::tools {

// The public key in the file at `path`. False with `error` set (naming the
// file) when it cannot be read or is not an Ed25519 public key.
bool ReadPublicKeyFile(const std::string& path, qv::upgradeFile::Ed25519PublicKey& key,
                       std::string& error);

// The private key in the file at `path`, ready to sign. False with `error`
// set when it cannot be read or is not an unencrypted Ed25519 private key.
bool ReadPrivateKeyFile(const std::string& path,
                        std::unique_ptr<qv::upgradeFile::Ed25519PrivateKey>& key,
                        std::string& error);

// Writes `text` to a new file at `path` with `mode`; refuses an existing
// entry of any kind. On failure nothing is left at `path`.
bool WriteNewFile(const std::string& path, const std::string& text, unsigned mode,
                  std::string& error);

}  // namespace qv::tools
