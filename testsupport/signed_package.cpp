/*
 * Builds a signature block in memory: the signed fields come first, are copied as the message, and
 * are followed by one key id and signature for each signer. Loading a key, deriving its id and
 * signing are separate steps, and TestKeyIdHex reuses the first two, so the id a test expects is
 * derived just as the one in the block. A key that cannot be used records a test failure and gives
 * an empty string instead of a partial block.
 */
#include "testsupport/signed_package.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium/crypto_hash_sha256.h>

#include <array>
#include <cstdio>
#include <memory>

namespace qv::testsupport {

namespace {

// The block, again: magic (8) | N (8) | SHA-256 (32) | version (4) |
// device class (32, NUL-padded) | M (1) | M x (key id (8) | signature (64));
// the signed message is bytes 0..83. The first version had no class: its
// message was bytes 0..51.
constexpr char kMagic[] = "QVSIGN02";
constexpr char kOlderMagic[] = "QVSIGN01";
constexpr std::size_t kClassSize = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey LoadPrivateKey(const std::string& keyName) {
  const std::string path = TestKeyPath(keyName, true);
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return nullptr;
  }
  Pkey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  if (!key) ADD_FAILURE() << "not a private key: " << path;
  return key;
}

// The id is the first 8 bytes of the SHA-256 of the raw 32-byte public key, not of its PEM text.
bool KeyId(EVP_PKEY* key, std::string& id) {
  unsigned char publicKey[32];
  std::size_t length = sizeof publicKey;
  if (EVP_PKEY_get_raw_public_key(key, publicKey, &length) != 1 || length != sizeof publicKey) {
    return false;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, publicKey, sizeof publicKey);
  id.assign(reinterpret_cast<const char*>(digest), 8);
  return true;
}

// Ed25519 does its own hashing, so no digest is named and the whole message goes through the
// one-shot EVP_DigestSign.
bool Sign(EVP_PKEY* key, const std::string& message, std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char bytes[64];
  std::size_t length = sizeof bytes;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), bytes, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != sizeof bytes) {
    return false;
  }
  signature.assign(reinterpret_cast<const char*>(bytes), length);
  return true;
}

// Most significant byte first: value 7 with size 4 appends 00 00 00 07.
void AppendBigEndian(std::string& bytes, uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) bytes.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

std::string ReferenceSha256Hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

std::string TestKeyPath(const std::string& keyName, bool privateKey) {
  return std::string(QV_TEST_SIGNING_KEYS_DIR) + "/" + keyName + (privateKey ? ".pem" : ".pub");
}

std::string WithSignatureBlock(const std::string& package, const BlockRecipe& recipe) {
  std::string block(recipe.olderFormat ? kOlderMagic : kMagic, 8);
  // The change is added as a signed number, so -1 on a package of 1000 bytes writes 999.
  AppendBigEndian(
      block,
      static_cast<uint64_t>(static_cast<int64_t>(package.size()) + recipe.coveredLengthChange), 8);
  unsigned char digest[crypto_hash_sha256_BYTES];
  // Hashing longer bytes gives a well-formed digest that belongs to something else, while the
  // package itself stays as it was.
  const std::string covered = recipe.otherDigest ? package + "other" : package;
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(covered.data()),
                     covered.size());
  block.append(reinterpret_cast<const char*>(digest), sizeof digest);
  AppendBigEndian(block, recipe.securityVersion, 4);
  if (!recipe.olderFormat) {
    // A longer class is cut to 32 bytes, and one of exactly 32 has no NUL after it;
    // "qv-test-board" is 13 bytes and gets 19.
    std::string field = recipe.deviceClass.substr(0, kClassSize);
    field.resize(kClassSize, '\0');
    block += field;
  }
  // Copied before the signer count goes in, so neither the count nor the signatures are signed,
  // and every signer signs the same bytes.
  const std::string message = block;
  block.push_back(static_cast<char>(recipe.keys.size()));
  for (const std::string& keyName : recipe.keys) {
    Pkey key = LoadPrivateKey(keyName);
    std::string id;
    std::string signature;
    if (!key || !KeyId(key.get(), id) || !Sign(key.get(), message, signature)) {
      ADD_FAILURE() << "cannot sign with test key " << keyName;
      return std::string();
    }
    block += id + signature;
  }
  // Done last, so the signatures were made over the undamaged magic.
  if (recipe.damagedMagic) block[0] = 'X';
  return package + block;
}

std::string TestKeyIdHex(const std::string& keyName) {
  Pkey key = LoadPrivateKey(keyName);
  std::string id;
  if (!key || !KeyId(key.get(), id)) {
    ADD_FAILURE() << "cannot read test key " << keyName;
    return std::string();
  }
  std::string hex;
  char digits[3];
  for (char byte : id) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
    hex += digits;
  }
  return hex;
}

}  // namespace qv::testsupport
