// The signing side of the signing commands: blocks signed with the given
// keys, the rewrite of a package with a new block, and the opening of the
// private keys the --key options name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "package/signature_block.h"
#include "package/signature_keys.h"
#include "tools/common/package_signing.h"
#include "tools/upgrade_package/signing_key.h"
#include "tools/upgrade_package/signing_options.h"

namespace qv::tools {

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

// The length and SHA-256 of the package just written at `path`, which ends
// at the package's end. Its inner digests were taken of the very bytes the
// writer wrote, so only the SHA-256 is taken here. False with `error` set.
bool HashWrittenPackage(const std::string& path, uint64_t& length,
                        qv::upgradeFile::Sha256Digest& digest, std::string& error);

// Appends `block` to the file at `path`, which ends at the package's end.
bool AppendBlock(const std::string& path, const qv::upgradeFile::SignatureBlock& block,
                 std::string& error);

// The checks of a sound `block` that new signatures are to join: it has
// `version` and `deviceClass` (else the message ends with `hint`, how to
// make a new block instead). False with `error` set.
bool CheckBlockFields(const std::string& path, const qv::upgradeFile::SignatureBlock& block,
                      uint32_t version, const qv::upgradeFile::DeviceClass& deviceClass,
                      const std::string& hint, std::string& error);

// False with `error` set when one of `keyIds` has signed `block` already.
bool CheckNotSignedBy(const std::string& path, const qv::upgradeFile::SignatureBlock& block,
                      const std::vector<qv::upgradeFile::SignatureKeyId>& keyIds,
                      std::string& error);

// Opens the private keys of the --key options (at most four, no key twice):
// key files, and keys in tokens named by PKCS#11 URIs, through the module
// of --pkcs11-module or UPGRADE_PACKAGE_PKCS11_MODULE. A passphrase or PIN
// comes from --passin when given, else from the terminal when standard
// input is one.
bool ReadSigningKeys(const SigningOptions& options, std::vector<std::unique_ptr<SigningKey>>& keys,
                     std::string& error);

}  // namespace qv::tools
