/*
 * Builds fixed values from plain arithmetic, so separately built programs get identical bytes.
 */
#include "fuzz/signature_fixture.h"

namespace qv::fuzz {

upgradeFile::Sha256Digest SignaturePackageDigest() {
  upgradeFile::Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(i);
  return digest;
}

upgradeFile::Ed25519Seed SignatureKeySeed(unsigned key) {
  upgradeFile::Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    // Key 0 gets bytes 0x40 to 0x5F and key 1 gets 0x80 to 0x9F, so the two seeds differ in every
    // byte.
    seed[i] = static_cast<unsigned char>(0x40 * (key + 1) + i);
  }
  return seed;
}

upgradeFile::DeviceClass SignatureDeviceClass() {
  upgradeFile::DeviceClass deviceClass{};
  const char name[] = "fuzz-board";
  for (std::size_t i = 0; i + 1 < sizeof name; ++i) {
    deviceClass[i] = static_cast<unsigned char>(name[i]);
  }
  return deviceClass;
}

}  // namespace qv::fuzz
