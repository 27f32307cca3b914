/*
 * Converts signature blocks between their bytes and a fixed-size record, and provides the key ids
 * and the Ed25519 test for checking them. Message() lays out the signed bytes, and
 * EncodeSignatureBlock reuses it as the front of the block, so the two cannot disagree about the
 * layout. Functions that can refuse their input test it first or build in a local, which leaves
 * the output untouched on false.
 */
#include "package/signature_block.h"

#include <sodium.h>

#include <algorithm>

#include "package/sha256.h"

namespace qv::upgradeFile {

namespace sf = signatureFormat;

SigningMessage SignatureBlock::Message() const {
  SigningMessage message{};
  std::copy(sf::kMagic, sf::kMagic + sf::kMagicSize, message.begin() + sf::kMagicOffset);
  sf::EncodeBigEndian64(message.data() + sf::kCoveredLengthOffset, coveredLength);
  std::copy(digest.begin(), digest.end(), message.begin() + sf::kDigestOffset);
  // Most significant byte first, so version 258 becomes 00 00 01 02; decoding reassembles it in
  // the same order.
  message[sf::kSecurityVersionOffset] = static_cast<unsigned char>(securityVersion >> 24);
  message[sf::kSecurityVersionOffset + 1] = static_cast<unsigned char>(securityVersion >> 16);
  message[sf::kSecurityVersionOffset + 2] = static_cast<unsigned char>(securityVersion >> 8);
  message[sf::kSecurityVersionOffset + 3] = static_cast<unsigned char>(securityVersion);
  std::copy(deviceClass.begin(), deviceClass.end(), message.begin() + sf::kDeviceClassOffset);
  return message;
}

namespace {

bool IsDeviceClassByte(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-';
}

}  // namespace

// Scans the name up to the first NUL, then requires the rest to be NUL too. "ab" padded with NULs
// passes, while "ab", NUL, "c" fails, so two different valid fields never yield the same name.
bool ValidDeviceClass(const DeviceClass& field) {
  std::size_t length = 0;
  while (length < field.size() && field[length] != 0) {
    if (!IsDeviceClassByte(field[length])) return false;
    ++length;
  }
  if (length == 0) return false;
  return std::all_of(field.begin() + static_cast<std::ptrdiff_t>(length), field.end(),
                     [](unsigned char byte) { return byte == 0; });
}

bool MakeDeviceClass(const std::string& name, DeviceClass& field) {
  if (name.empty() || name.size() > field.size()) return false;
  // Starts as all NUL, which supplies the padding; `field` is replaced only after the last
  // character has passed.
  DeviceClass made{};
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (!IsDeviceClassByte(byte)) return false;
    made[i] = byte;
  }
  field = made;
  return true;
}

std::string DeviceClassName(const DeviceClass& field) {
  // A full 32-byte name has no NUL; find then returns end() and the whole field is the name.
  const auto end = std::find(field.begin(), field.end(), 0);
  return std::string(field.begin(), end);
}

bool DecodeSignatureBlock(const unsigned char* bytes, std::size_t length, SignatureBlock& block) {
  // Must come first: the magic and the count are read at fixed offsets before the entries.
  if (length < sf::kEntriesOffset) return false;
  if (!std::equal(sf::kMagic, sf::kMagic + sf::kMagicSize, bytes + sf::kMagicOffset)) return false;
  const std::size_t count = bytes[sf::kCountOffset];
  if (count < sf::kMinSignatures || count > sf::kMaxSignatures) return false;
  // An exact match, so with M = 2 only 85 + 144 = 229 bytes will do; it also keeps the entry
  // copies below inside `bytes`.
  if (length != sf::BlockSize(count)) return false;

  SignatureBlock decoded;
  decoded.coveredLength = sf::DecodeBigEndian64(bytes + sf::kCoveredLengthOffset);
  std::copy(bytes + sf::kDigestOffset, bytes + sf::kDigestOffset + sf::kDigestSize,
            decoded.digest.begin());
  const unsigned char* version = bytes + sf::kSecurityVersionOffset;
  // Widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit a signed
  // int.
  decoded.securityVersion = (static_cast<uint32_t>(version[0]) << 24) |
                            (static_cast<uint32_t>(version[1]) << 16) |
                            (static_cast<uint32_t>(version[2]) << 8) | version[3];
  std::copy(bytes + sf::kDeviceClassOffset, bytes + sf::kDeviceClassOffset + sf::kDeviceClassSize,
            decoded.deviceClass.begin());
  if (!ValidDeviceClass(decoded.deviceClass)) return false;
  decoded.count = count;
  for (std::size_t i = 0; i < count; ++i) {
    // Entry 1 starts at 85 + 72 = 157; its key id takes 8 bytes and its signature runs from 165 to
    // 228.
    const unsigned char* entry = bytes + sf::kEntriesOffset + sf::kEntrySize * i;
    std::copy(entry, entry + sf::kKeyIdSize, decoded.entries[i].keyId.begin());
    std::copy(entry + sf::kKeyIdSize, entry + sf::kEntrySize, decoded.entries[i].signature.begin());
  }
  block = decoded;
  return true;
}

// Bytes past EncodedSize() keep what `encoded` held before, so callers must write out only that
// many.
bool EncodeSignatureBlock(const SignatureBlock& block, EncodedSignatureBlock& encoded) {
  if (block.count < sf::kMinSignatures || block.count > sf::kMaxSignatures) return false;
  const SigningMessage message = block.Message();
  std::copy(message.begin(), message.end(), encoded.begin());
  encoded[sf::kCountOffset] = static_cast<unsigned char>(block.count);
  for (std::size_t i = 0; i < block.count; ++i) {
    unsigned char* entry = encoded.data() + sf::kEntriesOffset + sf::kEntrySize * i;
    const SignatureEntry& source = block.entries[i];
    std::copy(source.keyId.begin(), source.keyId.end(), entry);
    std::copy(source.signature.begin(), source.signature.end(), entry + sf::kKeyIdSize);
  }
  return true;
}

SignatureKeyId KeyIdOf(const Ed25519PublicKey& publicKey) {
  Sha256 hash;
  hash.Update(publicKey.data(), publicKey.size());
  const Sha256Digest digest = hash.Finish();
  SignatureKeyId keyId{};
  std::copy(digest.begin(), digest.begin() + sf::kKeyIdSize, keyId.begin());
  return keyId;
}

std::string KeyIdHex(const SignatureKeyId& keyId) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : keyId) {
    // High half first: 0xa7 gives "a", then "7".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

// The library returns 0 for a valid signature and -1 otherwise; the package's bytes enter only
// through the digest inside `message`.
bool VerifyEd25519(const SigningMessage& message, const Ed25519Signature& signature,
                   const Ed25519PublicKey& publicKey) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     publicKey.data()) == 0;
}

}  // namespace qv::upgradeFile
