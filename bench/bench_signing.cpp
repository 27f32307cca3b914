/*
 * Signs a finished package in place: the PEM key is parsed first, then the whole package is read
 * into memory and hashed, and one signature block is filled, signed, encoded and appended.
 * Failures before the append leave the package untouched. Signing twice makes the second block
 * cover the first as well.
 */
#include "bench/bench_signing.h"

#include <fstream>
#include <sstream>

#include "package/sha256.h"
#include "package/signature_block.h"
#include "package/signature_keys.h"
#include "package/trusted_keys.h"

namespace qv::bench {

namespace {

bool ReadWhole(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  bytes = contents.str();
  // Tests the input stream, not `contents`: inserting an empty file sets failbit on `contents`
  // alone, so an empty file still reads successfully as zero bytes.
  return static_cast<bool>(in);
}

}  // namespace

bool SignPackageFile(const std::string& path, const std::string& keyFile, uint32_t securityVersion,
                     std::string& error) {
  std::string pem;
  upgradeFile::Ed25519Seed seed{};
  if (!ReadWhole(keyFile, pem)) {
    error = "cannot read " + keyFile;
    return false;
  }
  if (!upgradeFile::ParsePrivateKeyPem(pem, seed, error)) {
    error = keyFile + ": " + error;
    return false;
  }
  const upgradeFile::Ed25519PrivateKey key(seed);

  std::string package;
  if (!ReadWhole(path, package)) {
    error = "cannot read " + path;
    return false;
  }
  upgradeFile::Sha256 digest;
  digest.Update(reinterpret_cast<const unsigned char*>(package.data()), package.size());

  upgradeFile::SignatureBlock block;
  block.coveredLength = package.size();
  block.digest = digest.Finish();
  block.securityVersion = securityVersion;
  // For the class this build installs, as a maker signs for the device.
  block.deviceClass = upgradeFile::kDeviceClass;
  block.count = 1;
  block.entries[0].keyId = key.KeyId();
  // Signed last, because the message is built from the block's fields as they stand now.
  block.entries[0].signature = key.Sign(block.Message());
  upgradeFile::EncodedSignatureBlock encoded{};
  if (!upgradeFile::EncodeSignatureBlock(block, encoded)) {
    error = "cannot encode the signature block";
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(encoded.data()),
            static_cast<std::streamsize>(block.EncodedSize()));
  // Closing flushes buffered bytes, so a late write error shows in the check below.
  out.close();
  if (!out) {
    error = "cannot append the signature block to " + path;
    return false;
  }
  return true;
}

}  // namespace qv::bench
