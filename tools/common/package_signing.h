// A package's end and signature block as the device reads them: what the
// signing commands and the rehearsal's signature check share.
//
// A package is read the device's way: the reader's walk finds its end N
// and takes the SHA-256 of bytes 0..N-1 in the same pass, then the bytes
// after N are read, and the block is judged by the device's own check
// (package/signature_check.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "package/signature_check.h"
#include "package/signature_keys.h"
#include "package/upgrade_file.h"

namespace qv::tools {

struct PackageSignatureState {
  std::string path;
  uint64_t packageEnd = 0;  // N
  uint64_t fileLength = 0;
  unsigned permissions = 0;  // the package file's mode bits
  bool digestKnown = false;
  qv::upgradeFile::Sha256Digest digest{};  // of bytes 0..N-1, when digestKnown
  std::array<unsigned char, qv::upgradeFile::signatureFormat::kTailReadSize> tail{};
  std::size_t tailLength = 0;

  // The check with `trustedKeys`; with none, a sound block fails only with
  // kNoTrustedSignature.
  // `deviceClass` null: the class is not compared.
  bool Check(const std::vector<qv::upgradeFile::Ed25519PublicKey>& trustedKeys,
             uint32_t minimumSecurityVersion, qv::upgradeFile::SignatureCheckResult& result,
             const qv::upgradeFile::DeviceClass* deviceClass = nullptr) const;
  // True with `block` set when a block follows N that is well formed, covers
  // the package and holds its digest; false with `error` set to the
  // device's text otherwise ("No signature" when the file ends at N).
  bool SoundBlock(qv::upgradeFile::SignatureBlock& block, std::string& error) const;
};

// Verifies the package at `path` as the device does, with `withDigest`
// taking the SHA-256 of the package in the same pass (Check and SoundBlock
// need it), then reads what follows its end. False with `error` set
// ("<path>: <reason>") when the package is not valid or cannot be read.
bool ReadPackageSignatureState(const std::string& path, bool withDigest,
                               PackageSignatureState& state, std::string& error);

// The same for a package that `verifiedReader` has already accepted, with
// the SHA-256 its walk took (VerifyPackage with a digest), or none.
bool ReadPackageSignatureState(const qv::upgradeFile::UpgradeFile& verifiedReader,
                               const qv::upgradeFile::Sha256Digest* walkDigest,
                               PackageSignatureState& state, std::string& error);

// Reads exactly `size` bytes from `fd` at its offset into `buffer`. A file
// that ends sooner has changed since its length was taken: false with
// `error` saying so, or why the read failed.
bool ReadPackageBytes(int fd, const std::string& path, unsigned char* buffer, std::size_t size,
                      std::string& error);

// The block's key ids for messages: "key id 0123456789abcdef", or
// "key ids 0123456789abcdef, fedcba9876543210".
std::string KeyIdList(const qv::upgradeFile::SignatureBlock& block);

}  // namespace qv::tools
