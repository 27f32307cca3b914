#include "package/signature_keys.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace qv::upgradeFile {

namespace sf = signatureFormat;

namespace {

constexpr const char* kPublicLabel = "PUBLIC KEY";
constexpr const char* kPrivateLabel = "PRIVATE KEY";

// Wipes a byte buffer holding key material when it goes out of scope.
class WipedBytes {
 public:
  explicit WipedBytes(std::size_t size) : bytes(size) {}
  ~WipedBytes() { sodium_memzero(bytes.data(), bytes.size()); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  std::vector<unsigned char> bytes;
};

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Splits `pem` into lines without their line ends (LF or CRLF) and drops
// blank lines before and after the block.
std::vector<std::string> PemLines(const std::string& pem) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < pem.size()) {
    std::size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  const auto firstLine = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& line) { return !line.empty(); });
  lines.erase(lines.begin(), firstLine);
  return lines;
}

// Decodes the one PEM block of `pem`, which must carry `label`, into `der`.
bool DecodePem(const std::string& pem, const std::string& label, WipedBytes& der,
               std::string& error) {
  const std::string beginPrefix = "-----BEGIN ";
  const std::vector<std::string> lines = PemLines(pem);
  if (lines.empty() || !StartsWith(lines.front(), beginPrefix) ||
      lines.front().size() < beginPrefix.size() + 5 ||
      lines.front().compare(lines.front().size() - 5, 5, "-----") != 0) {
    error = "not a PEM key file";
    return false;
  }
  const std::string found =
      lines.front().substr(beginPrefix.size(), lines.front().size() - beginPrefix.size() - 5);
  if (found != label) {
    if (found == "ENCRYPTED PRIVATE KEY") {
      error =
          "the private key is encrypted; only unencrypted PKCS#8 keys are read "
          "(openssl pkey -in KEY -out PLAIN writes one)";
    } else if (label == kPrivateLabel) {
      error = "not a PKCS#8 private key (found a PEM \"" + found + "\" block)";
    } else {
      error = "not a public key (found a PEM \"" + found + "\" block)";
    }
    return false;
  }
  if (lines.size() < 3 || lines.back() != "-----END " + label + "-----") {
    error = "the PEM block has no \"-----END " + label + "-----\" line where it should end";
    return false;
  }
  std::string body;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (StartsWith(lines[i], "-----")) {
      error = "the file holds more than one PEM block";
      return false;
    }
    body += lines[i];
  }
  WipedBytes decoded(body.size());
  std::size_t decodedLength = 0;
  const char* end = nullptr;
  if (sodium_base642bin(decoded.bytes.data(), decoded.bytes.size(), body.data(), body.size(),
                        nullptr, &decodedLength, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != body.data() + body.size()) {
    sodium_memzero(&body[0], body.size());
    error = "the PEM block's base64 text is damaged";
    return false;
  }
  sodium_memzero(&body[0], body.size());
  der.bytes.assign(decoded.bytes.begin(), decoded.bytes.begin() + static_cast<long>(decodedLength));
  return true;
}

// Reads one DER tag and length at `at`, leaving `at` at the contents.
bool DerHeader(const std::vector<unsigned char>& der, std::size_t& at, unsigned char tag,
               std::size_t& length) {
  if (at + 2 > der.size() || der[at] != tag) return false;
  std::size_t first = der[at + 1];
  at += 2;
  if (first < 0x80) {
    length = first;
  } else {
    const std::size_t bytes = first & 0x7f;
    if (bytes == 0 || bytes > 3 || at + bytes > der.size()) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | der[at++];
  }
  return at + length <= der.size();
}

// The algorithm of a key of another kind, from the OID of its
// AlgorithmIdentifier ("an RSA key"); "" when it is none of the known ones.
std::string OtherAlgorithmName(const std::vector<unsigned char>& der, bool privateKey) {
  std::size_t at = 0;
  std::size_t length = 0;
  if (!DerHeader(der, at, 0x30, length)) return "";
  if (privateKey) {  // the version INTEGER first
    if (!DerHeader(der, at, 0x02, length)) return "";
    at += length;
  }
  if (!DerHeader(der, at, 0x30, length) || !DerHeader(der, at, 0x06, length)) return "";
  const std::vector<unsigned char> oid(der.begin() + static_cast<long>(at),
                                       der.begin() + static_cast<long>(at + length));
  static const std::vector<std::pair<std::vector<unsigned char>, const char*>> kNames = {
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, "an RSA key"},
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A}, "an RSA-PSS key"},
      {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}, "an EC key (ECDSA)"},
      {{0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01}, "a DSA key"},
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x03, 0x01}, "a DH key"},
      {{0x2B, 0x65, 0x6E}, "an X25519 key"},
      {{0x2B, 0x65, 0x6F}, "an X448 key"},
      {{0x2B, 0x65, 0x71}, "an Ed448 key"},
  };
  for (const auto& [known, name] : kNames) {
    if (oid == known) return name;
  }
  return "";
}

// Tells another algorithm from a damaged Ed25519 key: the AlgorithmIdentifier
// sits at `algorithmOffset` in both DER forms.
bool CheckDerForm(const std::vector<unsigned char>& der, const unsigned char* prefix,
                  std::size_t prefixSize, std::size_t expectedSize, std::size_t algorithmOffset,
                  std::string& error) {
  const bool ed25519 =
      der.size() >= algorithmOffset + sf::kEd25519AlgorithmSize &&
      std::equal(sf::kEd25519Algorithm, sf::kEd25519Algorithm + sf::kEd25519AlgorithmSize,
                 der.begin() + static_cast<long>(algorithmOffset));
  if (!ed25519) {
    const std::string other = OtherAlgorithmName(der, algorithmOffset != 2);
    error = other.empty() ? "not an Ed25519 key (another algorithm, or not a key at all)"
                          : other + ", not an Ed25519 key";
    return false;
  }
  if (der.size() != expectedSize || !std::equal(prefix, prefix + prefixSize, der.begin())) {
    error = "not an Ed25519 key of the standard form (" + std::to_string(der.size()) +
            " bytes of DER, " + std::to_string(expectedSize) + " expected)";
    return false;
  }
  return true;
}

std::string Pem(const std::string& label, const unsigned char* prefix, std::size_t prefixSize,
                const unsigned char* key, std::size_t keySize) {
  WipedBytes der(prefixSize + keySize);
  std::copy(prefix, prefix + prefixSize, der.bytes.begin());
  std::copy(key, key + keySize, der.bytes.begin() + static_cast<long>(prefixSize));
  // Both forms fit one 64-character line.
  std::string base64(sodium_base64_ENCODED_LEN(der.bytes.size(), sodium_base64_VARIANT_ORIGINAL),
                     '\0');
  sodium_bin2base64(&base64[0], base64.size(), der.bytes.data(), der.bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  base64.resize(base64.size() - 1);  // the terminating NUL
  std::string pem = "-----BEGIN " + label + "-----\n" + base64 + "\n-----END " + label + "-----\n";
  sodium_memzero(&base64[0], base64.size());
  return pem;
}

}  // namespace

bool ParsePublicKeyPem(const std::string& pem, Ed25519PublicKey& key, std::string& error) {
  WipedBytes der(0);
  if (!DecodePem(pem, kPublicLabel, der, error)) return false;
  if (!CheckDerForm(der.bytes, sf::kPublicKeyDerPrefix, sf::kPublicKeyDerPrefixSize,
                    sf::kPublicKeyDerSize, 2, error)) {
    return false;
  }
  std::copy(der.bytes.begin() + sf::kPublicKeyDerPrefixSize, der.bytes.end(), key.begin());
  return true;
}

bool ParsePrivateKeyPem(const std::string& pem, Ed25519Seed& seed, std::string& error) {
  WipedBytes der(0);
  if (!DecodePem(pem, kPrivateLabel, der, error)) return false;
  if (!CheckDerForm(der.bytes, sf::kPrivateKeyDerPrefix, sf::kPrivateKeyDerPrefixSize,
                    sf::kPrivateKeyDerSize, 5, error)) {
    return false;
  }
  std::copy(der.bytes.begin() + sf::kPrivateKeyDerPrefixSize, der.bytes.end(), seed.begin());
  return true;
}

std::string PublicKeyPem(const Ed25519PublicKey& key) {
  return Pem(kPublicLabel, sf::kPublicKeyDerPrefix, sf::kPublicKeyDerPrefixSize, key.data(),
             key.size());
}

std::string PrivateKeyPem(const Ed25519Seed& seed) {
  return Pem(kPrivateLabel, sf::kPrivateKeyDerPrefix, sf::kPrivateKeyDerPrefixSize, seed.data(),
             seed.size());
}

Ed25519PrivateKey::Ed25519PrivateKey(const Ed25519Seed& seed) {
  crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data());
}

Ed25519PrivateKey::~Ed25519PrivateKey() { sodium_memzero(secretKey.data(), secretKey.size()); }

bool Ed25519PrivateKey::Generate(Ed25519Seed& seed) {
  if (sodium_init() < 0) return false;
  randombytes_buf(seed.data(), seed.size());
  return true;
}

Ed25519Signature Ed25519PrivateKey::Sign(const SigningMessage& message) const {
  Ed25519Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secretKey.data());
  return signature;
}

}  // namespace qv::upgradeFile
