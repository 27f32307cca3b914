// A SoftHSM2 token in a temporary directory, for the tests that sign with
// a key in a token: SOFTHSM2_CONF points this process and the programs it
// starts at the token's configuration, so nothing outside the directory is
// read or written. Keys are imported as PKCS#8 files (softhsm2-util
// --import), so that a test can use a fixed key whose public half a
// signing build already trusts.
#pragma once

#include <string>

#include "testsupport/scoped_temp_dir.h"

namespace qv::testsupport {

class SoftHsmToken {
 public:
  // The module the tool loads, found when the build was configured.
  static const char* ModulePath() { return QV_SOFTHSM2_MODULE; }

  // Makes a token labelled `label` with the user PIN `pin`. False with
  // `error` set (softhsm2-util's output) when it could not.
  bool Create(const std::string& label, const std::string& pin, std::string& error);
  // Imports the PKCS#8 private key in `pemPath` (with its public key) as
  // object `object` with CKA_ID `idHex`.
  bool Import(const std::string& pemPath, const std::string& object, const std::string& idHex,
              std::string& error);
  // The hexadecimal CKA_EC_POINT of the public key object `object`, as
  // pkcs11-tool lists it (32 bytes, the raw Ed25519 key): read from the
  // token by another program than the tool.
  bool PublicPoint(const std::string& object, std::string& hex, std::string& error);

 private:
  ScopedTempDir dir;
  std::string label;
  std::string pin;
};

}  // namespace qv::testsupport
