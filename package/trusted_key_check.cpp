// The configure step's check of one trusted key (cmake/QvTrustedKeys.cmake),
// built for and run on the build machine, never part of a program:
//
//   qv-trusted-key-check KEY
//
// KEY is the 32 public key bytes as 64 hex digits. Exit 0 after printing
// the key's id (16 hex digits, as the packaging tool and the program name
// it) when the key is a valid Ed25519 point of the main subgroup; 1 when it
// is not (a small-order or mixed-order point, a non-canonical encoding, or
// no point of the curve at all: such a key verifies nothing, or signatures
// anyone can make); 2 when KEY is not 64 hex digits or libsodium does not
// start.
#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "package/signature_block.h"

namespace {

int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

bool DecodeKey(const char* hex, qv::upgradeFile::Ed25519PublicKey& key) {
  if (std::strlen(hex) != 2 * key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qv::upgradeFile::Ed25519PublicKey key{};
  if (argc != 2 || !DecodeKey(argv[1], key)) {
    std::fprintf(stderr, "usage: qv-trusted-key-check KEY (64 hex digits)\n");
    return 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "qv-trusted-key-check: libsodium does not start\n");
    return 2;
  }
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return 1;
  std::printf("%s\n", qv::upgradeFile::KeyIdHex(qv::upgradeFile::KeyIdOf(key)).c_str());
  return 0;
}
