// What the signing commands share: a package's end and signature block as
// the device reads them, and the rewrite of a package with a new block.
//
// A package is read the device's way: the reader's walk finds its end N
// and takes the SHA-256 of bytes 0..N-1 in the same pass, then the bytes
// after N are read, and the block is judged by the device's own check
// (package/signature_check.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "package/signature_check.h"
#include "package/signature_keys.h"
#include "package/upgrade_file.h"
#include "tools/upgrade_package/signing_key.h"
#include "tools/upgrade_package/signing_options.h"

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

// A block over `packageEnd` bytes with `digest`, `version` and
// `deviceClass`, signed by each of `keys` in order (one to four). Each
// signature is checked with its key's public key before it is taken. False
// with `error` set when a key could not sign or its signature does not
// check.
bool SignedBlock(uint64_t packageEnd, const qv::upgradeFile::Sha256Digest& digest, uint32_t version,
                 const qv::upgradeFile::DeviceClass& deviceClass,
                 const std::vector<std::unique_ptr<SigningKey>>& keys,
                 qv::upgradeFile::SignatureBlock& block, std::string& error);

// Makes the block for a package whose bytes 0..N-1 have `digest`. False
// with `error` set to refuse.
using BlockMaker = std::function<bool(const qv::upgradeFile::Sha256Digest& digest,
                                      qv::upgradeFile::SignatureBlock& block, std::string& error)>;

// Replaces everything after N in the package at `state.path` with a block,
// atomically: bytes 0..N-1 are copied into a staged file beside it (keeping
// the package's permission bits) and hashed on the way, `makeBlock` makes
// the block from that digest, the block is appended and the result renamed
// over the package. So the block always covers the bytes written, in one
// pass. On any failure the package is left as it was.
bool RewriteWithBlock(const PackageSignatureState& state, const BlockMaker& makeBlock,
                      std::string& error);

// Appends `block` to the file at `path`, which ends at the package's end.
bool AppendBlock(const std::string& path, const qv::upgradeFile::SignatureBlock& block,
                 std::string& error);

// Opens the private keys of the --key options (at most four, no key twice):
// key files, and keys in tokens named by PKCS#11 URIs, through the module
// of --pkcs11-module or UPGRADE_PACKAGE_PKCS11_MODULE. A passphrase or PIN
// comes from --passin when given, else from the terminal when standard
// input is one.
bool ReadSigningKeys(const SigningOptions& options, std::vector<std::unique_ptr<SigningKey>>& keys,
                     std::string& error);

// The block's key ids for messages: "key id 0123456789abcdef", or
// "key ids 0123456789abcdef, fedcba9876543210".
std::string KeyIdList(const qv::upgradeFile::SignatureBlock& block);

}  // namespace qv::tools
