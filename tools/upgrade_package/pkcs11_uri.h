// A PKCS#11 URI (RFC 7512) naming a private key in a token, as --key takes
// it: "pkcs11:token=release;object=fw-key", with the path attributes that
// pick a token (token, manufacturer, model, serial, slot-id) and a key
// (object, id, type=private), and the query attributes pin-value and
// pin-source. Values are percent-decoded. An attribute this tool does not
// understand is refused rather than ignored, since ignoring one could pick
// another key than the one meant.
#pragma once

#include <string>

#include "tools/common/secret_text.h"

namespace qv::tools {

struct Pkcs11Uri {
  // The URI as messages show it: its path part only, never the PIN.
  std::string display;
  bool hasToken = false, hasManufacturer = false, hasModel = false, hasSerial = false;
  std::string token, manufacturer, model, serial;
  bool hasSlotId = false;
  unsigned long slotId = 0;
  bool hasObject = false, hasId = false;
  std::string object, id;  // id: the raw bytes of CKA_ID
  bool hasPinValue = false, hasPinSource = false;
  SecretText pinValue;
  std::string pinSource;
};

// True when `text` starts with "pkcs11:", so that --key treats it as a URI.
bool IsPkcs11Uri(const std::string& text);

// Parses `text`. False with `error` set (naming the attribute, never the
// PIN) when it is not a URI of the form above.
bool ParsePkcs11Uri(const std::string& text, Pkcs11Uri& uri, std::string& error);

}  // namespace qv::tools
