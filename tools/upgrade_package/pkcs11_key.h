// A signing key held in a PKCS#11 token, named by a URI (pkcs11_uri.h).
//
// The token's module is loaded at run time (dlopen) from --pkcs11-module
// or UPGRADE_PACKAGE_PKCS11_MODULE, so that the tool builds and runs
// without one. The key must be an Ed25519 key (CKK_EC_EDWARDS on the curve
// edwards25519, given as its OID 1.3.101.112 or its printable name), the
// token must offer CKM_EDDSA, and the public key is read from the token's
// public key object that matches the private key (same CKA_ID, else same
// label): it gives the key id, and every signature the token makes is
// checked against it before it is used.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/common/secret_text.h"
#include "tools/upgrade_package/signing_key.h"

namespace qv::tools {

// Gives the PIN of the token named `token` when the URI has none: from
// --passin, else the terminal. False with `error` set.
using PinSource =
    std::function<bool(const std::string& token, SecretText& pin, std::string& error)>;

// Opens the key that `uriText` names through the module at `modulePath`
// ("" when none was given), logged in to its token. False with `error` set
// naming what was wrong: no module, a module that cannot be loaded, no
// such token or key, a key that is not Ed25519, a wrong PIN, a token
// without CKM_EDDSA, no matching public key.
bool OpenPkcs11Key(const std::string& uriText, const std::string& modulePath,
                   const PinSource& pinSource, std::unique_ptr<SigningKey>& key,
                   std::string& error);

// What CKA_EC_PARAMS names: Ed25519, Ed448 or another curve. Tokens give
// the curve as an OID or as a printable string.
enum class EdwardsCurve { kEd25519, kEd448, kOther };
EdwardsCurve ClassifyEdwardsParams(const std::string& params);

}  // namespace qv::tools
