#include "package/signature_check.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium/crypto_hash_sha256.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "package/sha256.h"
#include "package/signature_keys.h"
#include "testsupport/package_bytes.h"

namespace {

using qv::testsupport::BuildPackageBytes;
using qv::testsupport::FixInnerDigest;
using qv::testsupport::InnerHeaderOffset;
using qv::testsupport::PatternBytes;
using qv::upgradeFile::CheckSignatureBlock;
using qv::upgradeFile::DecodeSignatureBlock;
using qv::upgradeFile::Ed25519PrivateKey;
using qv::upgradeFile::Ed25519PublicKey;
using qv::upgradeFile::Ed25519Seed;
using qv::upgradeFile::EncodedSignatureBlock;
using qv::upgradeFile::EncodeSignatureBlock;
using qv::upgradeFile::KeyIdHex;
using qv::upgradeFile::KeyIdOf;
using qv::upgradeFile::Sha256;
using qv::upgradeFile::Sha256Digest;
using qv::upgradeFile::SignatureBlock;
using qv::upgradeFile::SignatureCheckInput;
using qv::upgradeFile::SignatureCheckResult;
using qv::upgradeFile::SignatureFailure;
using qv::upgradeFile::SignatureFailureText;

// An independent SHA-256: libsodium's (ours is OpenSSL's).
Sha256Digest ReferenceSha256(const std::string& bytes) {
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return digest;
}

Ed25519Seed SeedOf(unsigned char first) {
  Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(first + i);
  return seed;
}

// An independent signer: OpenSSL's Ed25519 over the seed.
struct ReferenceSigner {
  explicit ReferenceSigner(const Ed25519Seed& seed)
      : key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
            EVP_PKEY_free) {
    std::size_t length = publicKey.size();
    EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length);
  }

  std::string Sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()), 1);
    EXPECT_EQ(
        EVP_DigestSign(context.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    return std::string(reinterpret_cast<const char*>(signature), length);
  }

  std::string KeyId() const {
    const Sha256Digest digest =
        ReferenceSha256(std::string(reinterpret_cast<const char*>(publicKey.data()), 32));
    return std::string(reinterpret_cast<const char*>(digest.data()), 8);
  }

  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key;
  Ed25519PublicKey publicKey{};
};

std::string BigEndian(uint64_t value, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[size - 1 - i] = static_cast<char>(value >> (8 * i));
  }
  return bytes;
}

constexpr const char* kDeviceClassName = "acme-gw200";

// The class field: the name, NUL bytes to 32.
std::string ClassField(const std::string& name) {
  std::string field = name.substr(0, 32);
  field.resize(32, '\0');
  return field;
}

// The block spelled out byte by byte, signed by OpenSSL: version 2, with
// the device class, or the first version ("QVSIGN01", no class).
std::string ReferenceBlock(const std::string& package, uint32_t version,
                           const std::vector<const ReferenceSigner*>& signers,
                           const std::string& classField = ClassField(kDeviceClassName),
                           bool firstVersion = false) {
  const Sha256Digest digest = ReferenceSha256(package);
  std::string block = (firstVersion ? "QVSIGN01" : "QVSIGN02") + BigEndian(package.size(), 8) +
                      std::string(reinterpret_cast<const char*>(digest.data()), 32) +
                      BigEndian(version, 4) + (firstVersion ? "" : classField);
  const std::string message = block;
  block += static_cast<char>(signers.size());
  for (const ReferenceSigner* signer : signers) block += signer->KeyId() + signer->Sign(message);
  return block;
}

class SignatureCheckTest : public ::testing::Test {
 protected:
  SignatureCheckTest() : signerA(SeedOf(1)), signerB(SeedOf(101)), signerC(SeedOf(201)) {}

  // Checks `file`, a package of length `packageEnd` and what follows it, as
  // the device does: digest over the package, at most kTailReadSize bytes of
  // the tail.
  bool Check(const std::string& file, uint32_t minimum,
             const std::vector<Ed25519PublicKey>& trusted, bool checkClass = true) {
    SignatureCheckInput input;
    input.packageEnd = packageEnd;
    input.fileLength = file.size();
    input.packageDigest = ReferenceSha256(file.substr(0, packageEnd));
    const std::string tail =
        file.substr(packageEnd, qv::upgradeFile::signatureFormat::kTailReadSize);
    input.tail = reinterpret_cast<const unsigned char*>(tail.data());
    input.tailLength = tail.size();
    input.trustedKeys = trusted.data();
    input.trustedKeyCount = trusted.size();
    input.minimumSecurityVersion = minimum;
    input.deviceClass = checkClass ? &deviceClass : nullptr;
    return CheckSignatureBlock(input, result);
  }

  std::string package = BuildPackageBytes({PatternBytes(300, 1), PatternBytes(77, 2)});
  std::size_t packageEnd = package.size();
  ReferenceSigner signerA;
  ReferenceSigner signerB;
  ReferenceSigner signerC;
  SignatureCheckResult result;
  qv::upgradeFile::DeviceClass deviceClass = MakeClass(kDeviceClassName);

  static qv::upgradeFile::DeviceClass MakeClass(const std::string& name) {
    qv::upgradeFile::DeviceClass field{};
    EXPECT_TRUE(qv::upgradeFile::MakeDeviceClass(name, field)) << name;
    return field;
  }
};

TEST_F(SignatureCheckTest, AcceptsTheFirstEntryInBlockOrderThatATrustedKeyVerifies) {
  struct Row {
    const char* name;
    std::vector<const ReferenceSigner*> signers;
    std::vector<Ed25519PublicKey> trusted;
    uint32_t minimum;
    std::size_t signatureIndex;
    std::size_t trustedKeyIndex;
  };
  const std::vector<Row> rows = {
      {"one key", {&signerA}, {signerA.publicKey}, 0, 0, 0},
      {"second of two trusted keys", {&signerB}, {signerA.publicKey, signerB.publicKey}, 0, 0, 1},
      {"only the second entry trusted", {&signerC, &signerA}, {signerA.publicKey}, 0, 1, 0},
      {"both trusted: the first wins",
       {&signerB, &signerA},
       {signerA.publicKey, signerB.publicKey},
       0,
       0,
       1},
      {"four entries, the last trusted",
       {&signerC, &signerC, &signerC, &signerB},
       {signerB.publicKey},
       0,
       3,
       0},
      {"minimum version exactly", {&signerA}, {signerA.publicKey}, 7, 0, 0},
  };
  for (const Row& row : rows) {
    const std::string file = package + ReferenceBlock(package, 7, row.signers);
    EXPECT_TRUE(Check(file, row.minimum, row.trusted))
        << row.name << ": " << SignatureFailureText(result);
    EXPECT_EQ(result.signatureIndex, row.signatureIndex) << row.name;
    EXPECT_EQ(result.trustedKeyIndex, row.trustedKeyIndex) << row.name;
    EXPECT_EQ(result.block.securityVersion, 7u) << row.name;
    EXPECT_EQ(result.block.count, row.signers.size()) << row.name;
    EXPECT_EQ(SignatureFailureText(result), "") << row.name;
  }
}

TEST_F(SignatureCheckTest, RefusesEachDamageWithTheDevicesText) {
  const std::string block = ReferenceBlock(package, 3, {&signerC, &signerA});
  const std::string signedFile = package + block;
  const std::size_t n = packageEnd;
  const std::size_t entry0 = n + 85;
  const std::size_t entry1 = n + 85 + 72;
  auto changed = [&](std::size_t offset) {
    std::string file = signedFile;
    file[offset] = static_cast<char>(file[offset] ^ 0x01);
    return file;
  };
  auto withCount = [&](unsigned char count) {
    std::string file = signedFile;
    file[n + 84] = static_cast<char>(count);
    return file;
  };
  // A payload byte changed and its inner digest recomputed: the walk
  // accepts the package, only the SHA-256 tells.
  std::string payloadChanged = signedFile;
  std::size_t innerOffset = 0;
  ASSERT_TRUE(InnerHeaderOffset(payloadChanged, 1, innerOffset));
  payloadChanged[innerOffset + 128 + 5] ^= 0x10;
  ASSERT_TRUE(FixInnerDigest(payloadChanged, 1));

  struct Row {
    const char* name;
    std::string file;
    std::vector<Ed25519PublicKey> trusted;
    uint32_t minimum;
    SignatureFailure failure;
    const char* text;
  };
  const std::vector<Ed25519PublicKey> trustA = {signerA.publicKey};
  const char* malformed = "Malformed signature block";
  const char* noTrusted = "No trusted signature";
  const auto withClassBy = [&](const std::string& field, uint32_t version,
                               const std::vector<const ReferenceSigner*>& signers) {
    return package + ReferenceBlock(package, version, signers, field);
  };
  const auto withClass = [&](const std::string& field) {
    return withClassBy(field, 3, {&signerC, &signerA});
  };
  const char* older = "Signature block of an older format (QVSIGN01)";
  const char* otherClass = "Package is for device class acme-gw300; this device is acme-gw200";
  const std::vector<Row> rows = {
      {"no block", package, trustA, 0, SignatureFailure::kNoSignature, "No signature"},
      {"a first-version block", package + ReferenceBlock(package, 3, {&signerA}, "", true), trustA,
       0, SignatureFailure::kOlderFormat, older},
      {"a first-version magic before anything", package + "QVSIGN01", trustA, 0,
       SignatureFailure::kOlderFormat, older},
      {"seven bytes of the first-version magic", package + "QVSIGN0", trustA, 0,
       SignatureFailure::kMalformed, malformed},
      {"magic of a version to come", package + "QVSIGN03" + block.substr(8), trustA, 0,
       SignatureFailure::kMalformed, malformed},
      {"class of another model", withClass(ClassField("acme-gw300")), trustA, 0,
       SignatureFailure::kDeviceClassMismatch, otherClass},
      {"class a prefix of the device's", withClass(ClassField("acme-gw20")), trustA, 0,
       SignatureFailure::kDeviceClassMismatch,
       "Package is for device class acme-gw20; this device is acme-gw200"},
      {"class the device's and more", withClass(ClassField("acme-gw2000")), trustA, 0,
       SignatureFailure::kDeviceClassMismatch,
       "Package is for device class acme-gw2000; this device is acme-gw200"},
      {"class in another case", withClass(ClassField("ACME-gw200")), trustA, 0,
       SignatureFailure::kDeviceClassMismatch,
       "Package is for device class ACME-gw200; this device is acme-gw200"},
      {"class empty", withClass(ClassField("")), trustA, 0, SignatureFailure::kMalformed,
       malformed},
      {"class with a space", withClass(ClassField("acme gw200")), trustA, 0,
       SignatureFailure::kMalformed, malformed},
      {"class with a slash", withClass(ClassField("acme/gw200")), trustA, 0,
       SignatureFailure::kMalformed, malformed},
      {"class with a byte after its NUL", withClass(ClassField(std::string("acme-gw200\0x", 12))),
       trustA, 0, SignatureFailure::kMalformed, malformed},
      {"class byte 0x80", withClass(ClassField("acme\x80")), trustA, 0,
       SignatureFailure::kMalformed, malformed},
      {"class byte changed after signing", changed(n + 54), trustA, 0,
       SignatureFailure::kNoTrustedSignature, noTrusted},
      // Where two faults meet, the first in the check's order is told.
      {"other class, untrusted key", withClassBy(ClassField("acme-gw300"), 3, {&signerC}), trustA,
       0, SignatureFailure::kNoTrustedSignature, noTrusted},
      {"other class, version below the minimum", withClass(ClassField("acme-gw300")), trustA, 4,
       SignatureFailure::kDeviceClassMismatch, otherClass},
      {"first version, cut short",
       package + ReferenceBlock(package, 3, {&signerA}, "", true).substr(0, 30), trustA, 0,
       SignatureFailure::kOlderFormat, older},
      {"magic first byte", changed(n), trustA, 0, SignatureFailure::kMalformed, malformed},
      {"magic last byte", changed(n + 7), trustA, 0, SignatureFailure::kMalformed, malformed},
      {"covered length high byte", changed(n + 8), trustA, 0, SignatureFailure::kLengthMismatch,
       "Signed length does not match the package"},
      {"covered length low byte", changed(n + 15), trustA, 0, SignatureFailure::kLengthMismatch,
       "Signed length does not match the package"},
      {"digest first byte", changed(n + 16), trustA, 0, SignatureFailure::kDigestMismatch,
       "Signed digest does not match the package"},
      {"digest last byte", changed(n + 47), trustA, 0, SignatureFailure::kDigestMismatch,
       "Signed digest does not match the package"},
      {"payload byte with its MD5 recomputed", payloadChanged, trustA, 0,
       SignatureFailure::kDigestMismatch, "Signed digest does not match the package"},
      {"security version", changed(n + 51), trustA, 0, SignatureFailure::kNoTrustedSignature,
       noTrusted},
      {"zero signatures", withCount(0), trustA, 0, SignatureFailure::kMalformed, malformed},
      {"five signatures", withCount(5), trustA, 0, SignatureFailure::kMalformed, malformed},
      {"count one, two entries", withCount(1), trustA, 0, SignatureFailure::kMalformed, malformed},
      {"count three, two entries", withCount(3), trustA, 0, SignatureFailure::kMalformed,
       malformed},
      {"a byte after the block", signedFile + '\0', trustA, 0, SignatureFailure::kMalformed,
       malformed},
      {"a large tail after the block", signedFile + std::string(4096, 'x'), trustA, 0,
       SignatureFailure::kMalformed, malformed},
      {"trusted entry's key id", changed(entry1), trustA, 0, SignatureFailure::kNoTrustedSignature,
       noTrusted},
      {"trusted entry's signature", changed(entry1 + 8 + 63), trustA, 0,
       SignatureFailure::kNoTrustedSignature, noTrusted},
      {"signed by untrusted keys only",
       changed(entry0 + 8),
       {signerB.publicKey},
       0,
       SignatureFailure::kNoTrustedSignature,
       noTrusted},
      {"no trusted keys at all",
       signedFile,
       {},
       0,
       SignatureFailure::kNoTrustedSignature,
       noTrusted},
      {"version below the minimum", signedFile, trustA, 4, SignatureFailure::kSecurityVersionTooLow,
       "Package security version 3 is below the minimum 4"},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(Check(row.file, row.minimum, row.trusted)) << row.name;
    EXPECT_EQ(result.failure, row.failure) << row.name;
    EXPECT_EQ(SignatureFailureText(result), row.text) << row.name;
  }
}

TEST_F(SignatureCheckTest, FiveCompleteEntriesAreMalformed) {
  std::string block = ReferenceBlock(package, 0, {&signerA, &signerA, &signerA, &signerA});
  block[84] = 5;
  block += block.substr(85, 72);
  EXPECT_FALSE(Check(package + block, 0, {signerA.publicKey}));
  EXPECT_EQ(SignatureFailureText(result), "Malformed signature block");
}

TEST_F(SignatureCheckTest, EveryCutOfTheBlockIsMalformed) {
  const std::string block = ReferenceBlock(package, 0, {&signerA, &signerB});
  for (std::size_t length = 1; length < block.size(); ++length) {
    EXPECT_FALSE(Check(package + block.substr(0, length), 0, {signerA.publicKey})) << length;
    EXPECT_EQ(result.failure, SignatureFailure::kMalformed) << length;
  }
}

// A class that fills its 32 bytes has no NUL at all; without a class to
// compare (the packaging tool without --device-class) any valid one passes.
TEST_F(SignatureCheckTest, TheClassIsComparedOverAllItsBytes) {
  const std::string longest = "abcdefghijklmnopqrstuvwxyz012345";
  const std::string file = package + ReferenceBlock(package, 3, {&signerA}, ClassField(longest));
  deviceClass = MakeClass(longest);
  EXPECT_TRUE(Check(file, 0, {signerA.publicKey})) << SignatureFailureText(result);
  EXPECT_EQ(qv::upgradeFile::DeviceClassName(result.block.deviceClass), longest);
  deviceClass = MakeClass(longest.substr(0, 31));
  EXPECT_FALSE(Check(file, 0, {signerA.publicKey}));
  EXPECT_EQ(SignatureFailureText(result),
            "Package is for device class " + longest + "; this device is " + longest.substr(0, 31));
  EXPECT_TRUE(Check(file, 0, {signerA.publicKey}, false));
  qv::upgradeFile::DeviceClass field{};
  EXPECT_FALSE(qv::upgradeFile::MakeDeviceClass(longest + "6", field));
  EXPECT_FALSE(qv::upgradeFile::MakeDeviceClass("", field));
  EXPECT_FALSE(qv::upgradeFile::MakeDeviceClass("a\tb", field));
  EXPECT_TRUE(qv::upgradeFile::MakeDeviceClass("A.b_c-9", field));
  EXPECT_EQ(qv::upgradeFile::DeviceClassName(field), "A.b_c-9");
}

TEST_F(SignatureCheckTest, TheLargestSecurityVersionsAreSpelledInFull) {
  const std::string file = package + ReferenceBlock(package, 4294967294u, {&signerA});
  EXPECT_FALSE(Check(file, 4294967295u, {signerA.publicKey}));
  EXPECT_EQ(SignatureFailureText(result),
            "Package security version 4294967294 is below the minimum 4294967295");
}

TEST_F(SignatureCheckTest, OurEncodingAndSignaturesEqualTheReference) {
  // Ed25519 is deterministic, so our block must equal OpenSSL's byte for byte.
  const std::string reference = ReferenceBlock(package, 0x01020304u, {&signerA, &signerB});
  SignatureBlock block;
  block.coveredLength = package.size();
  Sha256 hash;
  hash.Update(reinterpret_cast<const unsigned char*>(package.data()), 100);
  hash.Update(reinterpret_cast<const unsigned char*>(package.data()) + 100, package.size() - 100);
  block.digest = hash.Finish();
  block.securityVersion = 0x01020304u;
  block.deviceClass = MakeClass(kDeviceClassName);
  const Ed25519PrivateKey keyA(SeedOf(1));
  const Ed25519PrivateKey keyB(SeedOf(101));
  for (const Ed25519PrivateKey* key : {&keyA, &keyB}) {
    block.entries[block.count].keyId = key->KeyId();
    block.entries[block.count].signature = key->Sign(block.Message());
    ++block.count;
  }
  EXPECT_EQ(keyA.PublicKey(), signerA.publicKey);
  EncodedSignatureBlock encoded{};
  ASSERT_TRUE(EncodeSignatureBlock(block, encoded));
  ASSERT_EQ(block.EncodedSize(), reference.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(encoded.data()), block.EncodedSize()),
            reference);

  SignatureBlock decoded;
  ASSERT_TRUE(DecodeSignatureBlock(encoded.data(), block.EncodedSize(), decoded));
  EXPECT_EQ(decoded.coveredLength, block.coveredLength);
  EXPECT_EQ(decoded.digest, block.digest);
  EXPECT_EQ(decoded.count, 2u);
  EXPECT_EQ(decoded.deviceClass, block.deviceClass);
  EXPECT_EQ(decoded.entries[1].signature, block.entries[1].signature);
  EXPECT_EQ(KeyIdHex(KeyIdOf(signerA.publicKey)), KeyIdHex(decoded.entries[0].keyId));

  block.count = 0;
  EXPECT_FALSE(EncodeSignatureBlock(block, encoded));
  block.count = 5;
  EXPECT_FALSE(EncodeSignatureBlock(block, encoded));
}

TEST(Sha256Test, StreamedInAnyPiecesEqualsTheReference) {
  // Lengths around the 64-byte block and its 8-byte length field, fed in
  // pieces that cross block boundaries anywhere.
  for (std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 4103u}) {
    const std::string bytes = PatternBytes(length, static_cast<unsigned>(length));
    for (std::size_t piece : {1u, 7u, 64u, 1024u}) {
      Sha256 hash;
      for (std::size_t done = 0; done < length; done += piece) {
        hash.Update(reinterpret_cast<const unsigned char*>(bytes.data()) + done,
                    std::min(piece, length - done));
      }
      EXPECT_EQ(hash.Finish(), ReferenceSha256(bytes)) << length << " bytes in " << piece;
    }
  }
}

TEST(Sha256Test, KnownDigestsAndFinishStartsAfresh) {
  Sha256 hash;
  hash.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(hash.Finish(), ReferenceSha256("abc"));
  const Sha256Digest empty = hash.Finish();
  EXPECT_EQ(empty, ReferenceSha256(""));
  EXPECT_EQ(
      KeyIdHex({empty[0], empty[1], empty[2], empty[3], empty[4], empty[5], empty[6], empty[7]}),
      "e3b0c44298fc1c14");
}

}  // namespace
