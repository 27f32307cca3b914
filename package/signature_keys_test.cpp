/*
 * Cross-checks the project's Ed25519 PEM reader and writer against OpenSSL, which serves as the
 * independent reference. The helpers make OpenSSL keys, turn them into PEM text through memory
 * BIOs, read PEM text back, and wrap hand-built DER in a PEM block. The first two tests carry a
 * key across in each direction and compare raw bytes. The last one feeds a table of near misses to
 * the parsers and expects a telling error for each, then shows which variations in layout are
 * still accepted. Keys are generated anew on each run, so expectations come from the key at hand,
 * not from stored text.
 */
#include "package/signature_keys.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using qv::upgradeFile::Ed25519PrivateKey;
using qv::upgradeFile::Ed25519PublicKey;
using qv::upgradeFile::Ed25519Seed;
using qv::upgradeFile::ParsePrivateKeyPem;
using qv::upgradeFile::ParsePublicKeyPem;
using qv::upgradeFile::PrivateKeyPem;
using qv::upgradeFile::PublicKeyPem;

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using Bio = std::unique_ptr<BIO, int (*)(BIO*)>;

// The returned Key owns the result. Failures are recorded with EXPECT because gtest's ASSERT
// macros need a function that returns void.
Key GenerateKey(int type) {
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(EVP_PKEY_CTX_new_id(type, nullptr),
                                                                 EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
  // EC generation has no default curve, so keygen would fail without this; the other types used
  // here need no parameters.
  if (type == EVP_PKEY_EC) {
    EXPECT_EQ(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), NID_X9_62_prime256v1), 1);
  }
  EXPECT_EQ(EVP_PKEY_keygen(context.get(), &key), 1);
  return Key(key, EVP_PKEY_free);
}

// Copies by length out of the buffer the BIO still owns, so it must run before that BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// A null cipher gives a plain PKCS#8 block; with a cipher, the same call writes the encrypted form
// under a fixed password.
std::string OpensslPrivatePem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  char password[] = "secret";
  // The 6 is the length of "secret" without its terminating zero.
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, cipher ? password : nullptr,
                                          cipher ? 6 : 0, nullptr, nullptr),
            1);
  return BioText(bio.get());
}

std::string OpensslPublicPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
  return BioText(bio.get());
}

// The memory BIO reads `pem` in place without copying it. A failed read gives an empty Key, which
// the caller has to check.
Key OpensslRead(const std::string& pem, bool isPrivate) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                            : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  return Key(key, EVP_PKEY_free);
}

// Wraps arbitrary DER, valid key or not, so a test can produce blocks OpenSSL would not write
// itself. The encoder ends its output with a newline, which puts the END line on a line of its
// own.
std::string Base64Pem(const std::string& label, const std::vector<unsigned char>& der) {
  Bio base64(BIO_new(BIO_f_base64()), BIO_free);
  BIO* memory = BIO_new(BIO_s_mem());
  BIO_push(base64.get(), memory);
  BIO_write(base64.get(), der.data(), static_cast<int>(der.size()));
  // The encoder holds back the last incomplete group until the flush; without it the body would
  // lose its final bytes and padding.
  EXPECT_EQ(BIO_flush(base64.get()), 1);
  const std::string body = BioText(memory);
  // Frees the filter and the memory BIO together. The release keeps the smart pointer from freeing
  // the filter a second time.
  BIO_free_all(base64.release());
  return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
}

TEST(SignatureKeysTest, ReadsKeysThatOpensslWrites) {
  const Key key = GenerateKey(EVP_PKEY_ED25519);
  Ed25519Seed expectedSeed{};
  Ed25519PublicKey expectedPublic{};
  // In and out: the buffer's capacity before the call, the bytes written after it. Hence it is set
  // again for the public key.
  std::size_t length = expectedSeed.size();
  ASSERT_EQ(EVP_PKEY_get_raw_private_key(key.get(), expectedSeed.data(), &length), 1);
  length = expectedPublic.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), expectedPublic.data(), &length), 1);

  Ed25519Seed seed{};
  Ed25519PublicKey publicKey{};
  std::string error;
  ASSERT_TRUE(ParsePrivateKeyPem(OpensslPrivatePem(key.get()), seed, error)) << error;
  ASSERT_TRUE(ParsePublicKeyPem(OpensslPublicPem(key.get()), publicKey, error)) << error;
  EXPECT_EQ(seed, expectedSeed);
  EXPECT_EQ(publicKey, expectedPublic);
  // Deriving the public key from the parsed seed must agree with OpenSSL's own derivation.
  EXPECT_EQ(Ed25519PrivateKey(seed).PublicKey(), expectedPublic);
  // OpenSSL writes exactly what we write.
  EXPECT_EQ(PrivateKeyPem(seed), OpensslPrivatePem(key.get()));
  EXPECT_EQ(PublicKeyPem(publicKey), OpensslPublicPem(key.get()));
}

TEST(SignatureKeysTest, OpensslReadsKeysThatWeWrite) {
  Ed25519Seed seed{};
  ASSERT_TRUE(Ed25519PrivateKey::Generate(seed));
  const Ed25519PrivateKey ours(seed);
  const Key privateKey = OpensslRead(PrivateKeyPem(seed), true);
  const Key publicKey = OpensslRead(PublicKeyPem(ours.PublicKey()), false);
  // Stops here if OpenSSL rejected either text, before the null keys are used.
  ASSERT_TRUE(privateKey && publicKey);
  Ed25519PublicKey fromPrivate{};
  Ed25519PublicKey fromPublic{};
  std::size_t length = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(privateKey.get(), fromPrivate.data(), &length), 1);
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(publicKey.get(), fromPublic.data(), &length), 1);
  EXPECT_EQ(fromPrivate, ours.PublicKey());
  EXPECT_EQ(fromPublic, ours.PublicKey());
}

TEST(SignatureKeysTest, RefusesEverythingButTheTwoForms) {
  const Key ed25519 = GenerateKey(EVP_PKEY_ED25519);
  const Key ec = GenerateKey(EVP_PKEY_EC);
  const Key rsa = GenerateKey(EVP_PKEY_RSA);
  const Key x25519 = GenerateKey(EVP_PKEY_X25519);
  const Key ed448 = GenerateKey(EVP_PKEY_ED448);
  const std::string privatePem = OpensslPrivatePem(ed25519.get());
  const std::string publicPem = OpensslPublicPem(ed25519.get());
  Ed25519Seed seed{};
  std::size_t length = seed.size();
  EVP_PKEY_get_raw_private_key(ed25519.get(), seed.data(), &length);

  // PKCS#8 version 1 (RFC 8410's OneAsymmetricKey) with the public key.
  std::vector<unsigned char> withPublic = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                           0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  withPublic.insert(withPublic.end(), seed.begin(), seed.end());
  // A context tag [1] of 33 bytes: a zero count of unused bits, then the 32 key bytes. The total
  // is 16 + 32 + 3 + 32 = 83, the size the error must name.
  withPublic.insert(withPublic.end(), {0x81, 0x21, 0x00});
  withPublic.insert(withPublic.end(), 32, 0x11);
  // The DER lengths agree with the 31-byte seed (0x1F inside 0x21 inside 0x2D), so only the key
  // size is wrong: 16 + 31 = 47 bytes.
  std::vector<unsigned char> shortSeed = {0x30, 0x2D, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                          0x03, 0x2B, 0x65, 0x70, 0x04, 0x21, 0x04, 0x1F};
  shortSeed.insert(shortSeed.end(), 31, 0x22);
  // Consistent again: 0x22 covers the unused-bits byte and 33 key bytes, and the whole is 12 + 33
  // = 45 bytes.
  std::vector<unsigned char> longPublic = {0x30, 0x2B, 0x30, 0x05, 0x06, 0x03,
                                           0x2B, 0x65, 0x70, 0x03, 0x22, 0x00};
  longPublic.insert(longPublic.end(), 33, 0x33);
  std::string damagedBase64 = privatePem;
  // The BEGIN line takes 27 characters and a newline, so index 30 is the third character of the
  // body; '*' is outside the base64 alphabet.
  damagedBase64[30] = '*';
  const std::string noEnd = privatePem.substr(0, privatePem.find("-----END"));

  // `isPrivate` picks the parser, not the kind of key in `pem`, so a row can hand one kind to the
  // other's parser. `errorPart` need only occur somewhere in the error.
  struct Row {
    const char* name;
    std::string pem;
    bool isPrivate;
    const char* errorPart;
  };
  const std::vector<Row> rows = {
      {"empty file", "", true, "not a PEM key file"},
      {"raw bytes", std::string(32, '\x01'), false, "not a PEM key file"},
      {"encrypted key", OpensslPrivatePem(ed25519.get(), EVP_aes_256_cbc()), true, "encrypted"},
      {"EC private key", OpensslPrivatePem(ec.get()), true, "an EC key (ECDSA), not an Ed25519"},
      {"EC public key", OpensslPublicPem(ec.get()), false, "an EC key (ECDSA), not an Ed25519"},
      {"RSA private key", OpensslPrivatePem(rsa.get()), true, "an RSA key, not an Ed25519 key"},
      {"RSA public key", OpensslPublicPem(rsa.get()), false, "an RSA key, not an Ed25519 key"},
      {"X25519 private key", OpensslPrivatePem(x25519.get()), true, "an X25519 key, not an"},
      {"X25519 public key", OpensslPublicPem(x25519.get()), false, "an X25519 key, not an"},
      {"Ed448 private key", OpensslPrivatePem(ed448.get()), true, "an Ed448 key, not an"},
      {"unknown algorithm",
       Base64Pem("PUBLIC KEY",
                 {0x30, 0x0A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x7F, 0x03, 0x01, 0x00}),
       false, "another algorithm, or not a key at all"},
      {"public key as private", publicPem, true, "found a PEM \"PUBLIC KEY\" block"},
      {"private key as public", privatePem, false, "found a PEM \"PRIVATE KEY\" block"},
      {"with the public key", Base64Pem("PRIVATE KEY", withPublic), true, "83 bytes"},
      {"31-byte seed", Base64Pem("PRIVATE KEY", shortSeed), true, "47 bytes"},
      {"33-byte public key", Base64Pem("PUBLIC KEY", longPublic), false, "45 bytes"},
      {"damaged base64", damagedBase64, true, "base64"},
      {"no END line", noEnd, true, "END PRIVATE KEY"},
      {"two keys", privatePem + privatePem, true, "more than one PEM block"},
  };
  for (const Row& row : rows) {
    // Fresh for each row, so a text left by an earlier row cannot satisfy the search below.
    std::string error;
    Ed25519Seed parsedSeed{};
    Ed25519PublicKey parsedPublic{};
    const bool parsed = row.isPrivate ? ParsePrivateKeyPem(row.pem, parsedSeed, error)
                                      : ParsePublicKeyPem(row.pem, parsedPublic, error);
    EXPECT_FALSE(parsed) << row.name;
    EXPECT_NE(error.find(row.errorPart), std::string::npos) << row.name << ": " << error;
  }

  // Blank lines around the block and CRLF line ends are harmless.
  std::string crlf;
  for (char c : privatePem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Ed25519Seed parsedSeed{};
  std::string error;
  // The added blank lines end in a bare LF while the block uses CRLF, so both line ends occur in
  // one input.
  EXPECT_TRUE(ParsePrivateKeyPem("\n" + crlf + "\n\n", parsedSeed, error)) << error;
  EXPECT_EQ(parsedSeed, seed);
}

}  // namespace
