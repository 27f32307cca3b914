// A private key that signs packages, wherever it is held: in a key file
// read into memory (FileSigningKey), or in a PKCS#11 token that signs for
// the tool and never gives the key out (tools/upgrade_package/pkcs11_key.h).
#pragma once

#include <memory>
#include <string>

#include "package/signature_block.h"
#include "package/signature_keys.h"

namespace qv::tools {

class SigningKey {
 public:
  virtual ~SigningKey() = default;

  // The key as messages name it: "private key PATH", or the token's URI
  // without its PIN.
  virtual const std::string& Name() const = 0;
  virtual const qv::upgradeFile::Ed25519PublicKey& PublicKey() const = 0;
  qv::upgradeFile::SignatureKeyId KeyId() const { return qv::upgradeFile::KeyIdOf(PublicKey()); }
  // Signs `message`. False with `error` set (naming the key) when the
  // holder of the key could not.
  virtual bool Sign(const qv::upgradeFile::SigningMessage& message,
                    qv::upgradeFile::Ed25519Signature& signature, std::string& error) const = 0;
};

class FileSigningKey : public SigningKey {
 public:
  FileSigningKey(std::string keyName, std::unique_ptr<qv::upgradeFile::Ed25519PrivateKey> heldKey)
      : name(std::move(keyName)), key(std::move(heldKey)) {}

  const std::string& Name() const override { return name; }
  const qv::upgradeFile::Ed25519PublicKey& PublicKey() const override { return key->PublicKey(); }
  bool Sign(const qv::upgradeFile::SigningMessage& message,
            qv::upgradeFile::Ed25519Signature& signature, std::string&) const override {
    signature = key->Sign(message);
    return true;
  }

 private:
  std::string name;
  std::unique_ptr<qv::upgradeFile::Ed25519PrivateKey> key;
};

}  // namespace qv::tools
