// Ed25519 key files: the PEM forms OpenSSL writes, parsed strictly.
//
// A public key file holds one "PUBLIC KEY" block (SubjectPublicKeyInfo), a
// private key file one "PRIVATE KEY" block (unencrypted PKCS#8); the exact
// DER forms are in signature_format.h. Anything else is refused with a text
// that says what was found: another label, an encrypted key, another
// algorithm, a wrong length, bad base64.
#pragma once

#include <array>
#include <string>

#include "package/signature_block.h"

namespace qv::upgradeFile {

using Ed25519Seed = std::array<unsigned char, signatureFormat::kPrivateSeedSize>;

// True with `key` set when `pem` is exactly one Ed25519 public key; false
// with `error` set otherwise.
bool ParsePublicKeyPem(const std::string& pem, Ed25519PublicKey& key, std::string& error);

// True with `seed` set when `pem` is exactly one unencrypted Ed25519
// private key; false with `error` set otherwise. The decoded bytes are
// wiped before return.
bool ParsePrivateKeyPem(const std::string& pem, Ed25519Seed& seed, std::string& error);

// The PEM texts of a key, as OpenSSL writes them.
std::string PublicKeyPem(const Ed25519PublicKey& key);
std::string PrivateKeyPem(const Ed25519Seed& seed);

// A private key held for signing. Its secret bytes are wiped when it dies.
class Ed25519PrivateKey {
 public:
  explicit Ed25519PrivateKey(const Ed25519Seed& seed);
  ~Ed25519PrivateKey();

  Ed25519PrivateKey(const Ed25519PrivateKey&) = delete;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = delete;

  // A new key from the system's random source.
  static bool Generate(Ed25519Seed& seed);

  const Ed25519PublicKey& PublicKey() const { return publicKey; }
  SignatureKeyId KeyId() const { return KeyIdOf(publicKey); }
  Ed25519Signature Sign(const SigningMessage& message) const;

 private:
  // libsodium's secret key: the seed followed by the public key.
  std::array<unsigned char, 64> secretKey{};
  Ed25519PublicKey publicKey{};
};

}  // namespace qv::upgradeFile
