/*
 * Opens an Ed25519 private key held in a PKCS#11 token and signs with it through the token's
 * module. OpenPkcs11Key parses the URI, loads the module, picks the one matching token, opens a
 * session and logs in, and then looks up the private key and its public key; the login comes first
 * because tokens commonly hide private objects until then. The resulting TokenKey owns the session
 * and shares the Module, which stays loaded as long as a key uses it. A step that fails sets
 * `error`, and the destructors undo what came before it.
 */
#include "tools/upgrade_package/pkcs11_key.h"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <vector>

#include "tools/upgrade_package/passphrase_source.h"
#include "tools/upgrade_package/pkcs11_uri.h"

// The GNU form of p11-kit's header declares no macros named like common
// members (count, value, ...).
#define CRYPTOKI_GNU 1
#include <p11-kit/pkcs11.h>

namespace qv::tools {

namespace {

using qv::upgradeFile::Ed25519PublicKey;
using qv::upgradeFile::Ed25519Signature;
using qv::upgradeFile::SigningMessage;

// A code outside the table is shown as its number, as in "CKR 0x80000001" for one from a vendor's
// own range.
std::string ReturnValueName(ck_rv_t rv) {
  static const std::map<ck_rv_t, const char*> kNames = {
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
      {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
      {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
      {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
      {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
      {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
      {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
  };
  const auto found = kNames.find(rv);
  if (found != kNames.end()) return found->second;
  char hex[32];
  std::snprintf(hex, sizeof hex, "CKR 0x%lx", static_cast<unsigned long>(rv));
  return hex;
}

// A blank-padded field of the token's information, without its padding.
template <std::size_t N>
std::string PaddedField(const unsigned char (&field)[N]) {
  // These fields have no terminating NUL, so the length comes from the array's type. A 32-byte
  // label of "demo" and 28 blanks gives "demo"; an all-blank field gives an empty string.
  std::string text(reinterpret_cast<const char*>(field), N);
  const std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// A loaded and initialised module; finalised and unloaded when the last
// key from it dies.
class Module {
 public:
  Module() = default;
  // C_Finalize must run before dlclose, because its code lives in the library being unloaded.
  // After a failed Load this closes whatever part had been opened.
  ~Module() {
    if (initialized) functions->C_Finalize(nullptr);
    if (handle != nullptr) ::dlclose(handle);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Meant for one call per object: a second one would overwrite the handle that the destructor
  // closes.
  bool Load(const std::string& modulePath, std::string& error) {
    // RTLD_LOCAL: a module's own symbols stay its own.
    handle = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      error = "PKCS#11 module " + modulePath +
              " cannot be loaded: " + (reason ? reason : "dlopen failed");
      return false;
    }
    using GetFunctionList = ck_rv_t (*)(struct ck_function_list**);
    const auto get = reinterpret_cast<GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
    // The order of the tests matters: the symbol must exist before it is called, and `functions`
    // has a meaning only after CKR_OK.
    if (get == nullptr || get(&functions) != CKR_OK || functions == nullptr) {
      error = modulePath + " is not a PKCS#11 module (no C_GetFunctionList)";
      return false;
    }
    const ck_rv_t rv = functions->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      error = "PKCS#11 module " + modulePath + ": C_Initialize failed: " + ReturnValueName(rv);
      return false;
    }
    // When other code in the process had initialised the module already, it can be used, but
    // finalising it is left to that code.
    initialized = rv == CKR_OK;
    path = modulePath;
    return true;
  }

  // The table belongs to the loaded library and is valid only until the destructor unloads it.
  struct ck_function_list* functions = nullptr;
  std::string path;

 private:
  void* handle = nullptr;
  bool initialized = false;
};

// One module per path for all the --key options of a run.
std::shared_ptr<Module> LoadModule(const std::string& path, std::string& error) {
  // Weak pointers let the module go when its last key dies; an owning map would keep it loaded
  // until the program ends.
  static std::map<std::string, std::weak_ptr<Module>> loaded;
  // A path not seen before gets an empty entry here, whose lock() gives null, so the code goes on
  // to load it.
  if (auto module = loaded[path].lock()) return module;
  auto module = std::make_shared<Module>();
  if (!module->Load(path, error)) return nullptr;
  // Stored only after a successful Load, so a later call with the same path tries again after a
  // failure.
  loaded[path] = module;
  return module;
}

// Asks twice: with a null value pointer the module reports only the length, then the second call
// fills a string of that size. Used for attributes whose length is not known beforehand.
bool GetAttribute(const Module& module, ck_session_handle_t session, ck_object_handle_t object,
                  ck_attribute_type_t type, std::string& value) {
  struct ck_attribute attribute {};
  attribute.type = type;
  if (module.functions->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.value_len == CK_UNAVAILABLE_INFORMATION) {
    return false;
  }
  value.assign(attribute.value_len, '\0');
  attribute.value = value.empty() ? nullptr : &value[0];
  if (module.functions->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) {
    return false;
  }
  // The second call sets the length again, so the string is cut to what was written.
  value.resize(attribute.value_len);
  return true;
}

// For attributes that are one unsigned long. The length must come back as exactly that size, else
// part of `value` would not be the token's.
bool GetUnsigned(const Module& module, ck_session_handle_t session, ck_object_handle_t object,
                 ck_attribute_type_t type, unsigned long& value) {
  struct ck_attribute attribute {};
  attribute.type = type;
  attribute.value = &value;
  attribute.value_len = sizeof value;
  return module.functions->C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK &&
         attribute.value_len == sizeof value;
}

// The objects that match `attributes`, at most `limit` of them.
bool FindObjects(const Module& module, ck_session_handle_t session,
                 std::vector<struct ck_attribute>& attributes, unsigned long limit,
                 std::vector<ck_object_handle_t>& found, std::string& error) {
  ck_rv_t rv = module.functions->C_FindObjectsInit(session, attributes.data(), attributes.size());
  if (rv != CKR_OK) {
    error = "C_FindObjectsInit failed: " + ReturnValueName(rv);
    return false;
  }
  // The callers pass a limit of 2, which is enough to tell none, one and several apart without
  // listing the whole token.
  found.assign(limit, 0);
  unsigned long count = 0;
  rv = module.functions->C_FindObjects(session, found.data(), limit, &count);
  // Ends the search before the result is tested. A session holds one search at a time, so one left
  // open after a failure would make the next C_FindObjectsInit fail.
  module.functions->C_FindObjectsFinal(session);
  if (rv != CKR_OK) {
    error = "C_FindObjects failed: " + ReturnValueName(rv);
    return false;
  }
  found.resize(count);
  return true;
}

// CKK_EC_MONTGOMERY (PKCS#11 3.0), which the header does not name yet.
constexpr unsigned long kKeyTypeMontgomery = 0x41;

// The names carry their article because they are placed into "the key is ..., not an Ed25519 key".
std::string KeyTypeName(unsigned long type) {
  switch (type) {
    case CKK_RSA:
      return "an RSA key";
    case CKK_DSA:
      return "a DSA key";
    case CKK_EC:
      return "an EC key (ECDSA)";
    case kKeyTypeMontgomery:
      return "an X25519 or X448 key";
    default:
      char hex[48];
      std::snprintf(hex, sizeof hex, "a key of type 0x%lx", type);
      return hex;
  }
}

// A key whose private half stays in the token: this object holds handles, and the token does the
// signing. The constructor sets only the module and the name; OpenPkcs11Key fills in the session,
// the private key handle and the public key before it hands the object out, and Sign needs the
// first two.
class TokenKey : public SigningKey {
 public:
  TokenKey(std::shared_ptr<Module> loaded, std::string keyName)
      : module(std::move(loaded)), name(std::move(keyName)) {}
  // The body runs before the members are destroyed, so the session is closed while `module` still
  // keeps the library loaded.
  ~TokenKey() override {
    if (sessionOpen) module->functions->C_CloseSession(session);
  }
  TokenKey(const TokenKey&) = delete;
  TokenKey& operator=(const TokenKey&) = delete;

  const std::string& Name() const override { return name; }
  const Ed25519PublicKey& PublicKey() const override { return publicKey; }

  // C_SignInit starts an operation on the session and C_Sign completes it, so two Sign calls on
  // one key must not overlap, even though the method is const.
  bool Sign(const SigningMessage& message, Ed25519Signature& signature,
            std::string& error) const override {
    struct ck_mechanism mechanism {};
    mechanism.mechanism = CKM_EDDSA;
    ck_rv_t rv = module->functions->C_SignInit(session, &mechanism, privateKey);
    if (rv != CKR_OK) {
      error = name + ": the token refused to sign (C_SignInit: " + ReturnValueName(rv) + ")";
      return false;
    }
    // C_Sign takes a pointer to non-const data, hence the copy of the message.
    std::vector<unsigned char> data(message.begin(), message.end());
    // Goes in as the room in `signature` and comes back as the number of bytes written.
    unsigned long length = signature.size();
    rv = module->functions->C_Sign(session, data.data(), data.size(), signature.data(), &length);
    // CKR_OK with another length is refused too; the message then reads like "32 bytes, not 64".
    if (rv != CKR_OK || length != signature.size()) {
      error = name + ": the token did not sign (C_Sign: " +
              (rv != CKR_OK
                   ? ReturnValueName(rv)
                   : std::to_string(length) + " bytes, not " + std::to_string(signature.size())) +
              ")";
      return false;
    }
    return true;
  }

  std::shared_ptr<Module> module;
  std::string name;
  ck_session_handle_t session = 0;
  // Set after C_OpenSession has succeeded. The destructor goes by this flag and not by the
  // handle's value.
  bool sessionOpen = false;
  // An object handle, to be used with `session` and of no meaning in another module.
  ck_object_handle_t privateKey = 0;
  Ed25519PublicKey publicKey{};
};

// An attribute the URI leaves out matches any token; those it gives must all be equal, with case,
// once the padding is off. A URI with none of the four matches every token.
bool TokenMatches(const Pkcs11Uri& uri, const struct ck_token_info& info) {
  return (!uri.hasToken || PaddedField(info.label) == uri.token) &&
         (!uri.hasManufacturer || PaddedField(info.manufacturer_id) == uri.manufacturer) &&
         (!uri.hasModel || PaddedField(info.model) == uri.model) &&
         (!uri.hasSerial || PaddedField(info.serial_number) == uri.serial);
}

// The slot of the one token the URI names.
bool FindToken(const Module& module, const Pkcs11Uri& uri, ck_slot_id_t& slot,
               struct ck_token_info& token, std::string& error) {
  unsigned long count = 0;
  // The 1 asks for slots with a token present, and the null list asks only for their number.
  ck_rv_t rv = module.functions->C_GetSlotList(1, nullptr, &count);
  std::vector<ck_slot_id_t> slots(count);
  if (rv == CKR_OK && count > 0) rv = module.functions->C_GetSlotList(1, slots.data(), &count);
  if (rv != CKR_OK) {
    error = "PKCS#11 module " + module.path + ": C_GetSlotList failed: " + ReturnValueName(rv);
    return false;
  }
  // The second call may report fewer slots than the first, as when a token was pulled out in
  // between; the unused entries are dropped.
  slots.resize(count);
  std::vector<std::string> labels;
  std::vector<ck_slot_id_t> matches;
  for (const ck_slot_id_t candidate : slots) {
    struct ck_token_info info {};
    // An uninitialised token (a module's free slot) holds no key.
    if (module.functions->C_GetTokenInfo(candidate, &info) != CKR_OK ||
        (info.flags & CKF_TOKEN_INITIALIZED) == 0) {
      continue;
    }
    // Collected before the match is tested, so that the error for no match can list the tokens
    // that are there.
    labels.push_back("\"" + PaddedField(info.label) + "\"");
    if ((!uri.hasSlotId || candidate == uri.slotId) && TokenMatches(uri, info)) {
      // Keeps the first match's information. It is the caller's answer only when the function
      // returns true, that is, when there was exactly one match.
      if (matches.empty()) token = info;
      matches.push_back(candidate);
    }
  }
  if (matches.size() == 1) {
    slot = matches.front();
    return true;
  }
  if (matches.empty()) {
    std::string list;
    for (const std::string& label : labels) list += (list.empty() ? "" : ", ") + label;
    error = uri.display + ": no such token in PKCS#11 module " + module.path + " (" +
            (labels.empty() ? "it has no token" : "its tokens: " + list) + ")";
  } else {
    error = uri.display + ": " + std::to_string(matches.size()) +
            " tokens match; name one with token=, serial= or slot-id=";
  }
  return false;
}

// A PIN in the URI wins over the URI's pin-source, and both win over `pinSource`, which is called
// only when the URI gives neither.
bool ReadPin(const Pkcs11Uri& uri, const std::string& tokenLabel, const PinSource& pinSource,
             SecretText& pin, std::string& error) {
  if (uri.hasPinValue) {
    pin.text = uri.pinValue.text;
    return true;
  }
  if (uri.hasPinSource) {
    // pin-source names a file, as "file:PATH" or the bare path.
    const std::string path =
        uri.pinSource.rfind("file:", 0) == 0 ? uri.pinSource.substr(5) : uri.pinSource;
    // The prefix is put back so that the rest is taken as a path whatever it looks like: a
    // pin-source of "env:X" reads a file of that name, not a variable.
    if (!ReadPassphrase("file:" + path, pin, error)) {
      error = uri.display + ": pin-source: " + error;
      return false;
    }
    return true;
  }
  if (pinSource(tokenLabel, pin, error)) return true;
  error = uri.display + ": " + error;
  return false;
}

bool LogIn(const Module& module, const Pkcs11Uri& uri, const struct ck_token_info& token,
           ck_session_handle_t session, const PinSource& pinSource, std::string& error) {
  const std::string label = PaddedField(token.label);
  const bool pinGiven = uri.hasPinValue || uri.hasPinSource;
  // A token that asks for no login is used as it is, unless the URI gives a PIN; then the login is
  // made all the same.
  if ((token.flags & CKF_LOGIN_REQUIRED) == 0 && !pinGiven) return true;
  ck_rv_t rv = CKR_OK;
  if ((token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0 && !pinGiven) {
    // The token's own keypad or reader takes the PIN.
    rv = module.functions->C_Login(session, CKU_USER, nullptr, 0);
  } else {
    SecretText pin;
    if (!ReadPin(uri, label, pinSource, pin, error)) return false;
    // C_Login takes non-const bytes, so the PIN is copied. The copy is wiped right after the call,
    // before the result is looked at, so no return path skips it.
    std::vector<unsigned char> bytes(pin.text.begin(), pin.text.end());
    rv = module.functions->C_Login(session, CKU_USER, bytes.data(), bytes.size());
    sodium_memzero(bytes.data(), bytes.size());
  }
  // The login holds for all of the application's sessions with a token, so a second key from the
  // same token may find the user logged in already; that counts as success.
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return true;
  if (rv == CKR_PIN_INCORRECT) {
    error = uri.display + ": wrong PIN for token \"" + label + "\"";
  } else if (rv == CKR_PIN_LOCKED) {
    error = uri.display + ": the PIN of token \"" + label + "\" is locked";
  } else {
    error = uri.display + ": login to token \"" + label + "\" failed: " + ReturnValueName(rv);
  }
  return false;
}

// Takes an EC point as the token gives it: 32 bytes, or those in a DER
// OCTET STRING (as PKCS#11 3.0 asks).
bool PublicKeyFromPoint(const std::string& point, Ed25519PublicKey& key) {
  std::string raw = point;
  // The two header bytes are dropped only from a string of 34 bytes that starts with 0x04 and the
  // length 32. A bare key of 32 bytes that happens to start with 0x04 is left whole, because its
  // size differs.
  if (raw.size() == key.size() + 2 && static_cast<unsigned char>(raw[0]) == 0x04 &&
      static_cast<unsigned char>(raw[1]) == key.size()) {
    raw = raw.substr(2);
  }
  // Tested before the copy, which would otherwise run past the end of `key` or leave part of it
  // unset.
  if (raw.size() != key.size()) return false;
  std::copy(raw.begin(), raw.end(), key.begin());
  return true;
}

}  // namespace

// Each curve is known by two encodings, an object identifier or a name with its tag and length
// byte (0x0c is 12, the length of "edwards25519"). The whole string must be equal, so an empty one
// or one with extra bytes gives kOther.
EdwardsCurve ClassifyEdwardsParams(const std::string& params) {
  static const std::string kEd25519Oid("\x06\x03\x2b\x65\x70", 5);
  static const std::string kEd448Oid("\x06\x03\x2b\x65\x71", 5);
  // The names are added as separate literals because a hex escape takes all the hex digits that
  // follow: joined to "\x0c", the letters "ed" of the name would become part of the escape.
  static const std::string kEd25519Name = std::string("\x13\x0c", 2) + "edwards25519";
  static const std::string kEd448Name = std::string("\x13\x0a", 2) + "edwards448";
  if (params == kEd25519Oid || params == kEd25519Name) return EdwardsCurve::kEd25519;
  if (params == kEd448Oid || params == kEd448Name) return EdwardsCurve::kEd448;
  return EdwardsCurve::kOther;
}

// `key` is set in the last step only, so a failure leaves the caller's pointer alone.
bool OpenPkcs11Key(const std::string& uriText, const std::string& modulePath,
                   const PinSource& pinSource, std::unique_ptr<SigningKey>& key,
                   std::string& error) {
  Pkcs11Uri uri;
  if (!ParsePkcs11Uri(uriText, uri, error)) return false;
  if (modulePath.empty()) {
    error = uri.display +
            ": no PKCS#11 module: give --pkcs11-module PATH or set UPGRADE_PACKAGE_PKCS11_MODULE";
    return false;
  }
  std::shared_ptr<Module> module = LoadModule(modulePath, error);
  if (module == nullptr) return false;
  ck_slot_id_t slot = 0;
  struct ck_token_info token {};
  if (!FindToken(*module, uri, slot, token, error)) return false;
  const std::string label = PaddedField(token.label);
  // Made before the session is opened, so that its destructor closes the session on each early
  // return below.
  auto opened = std::make_unique<TokenKey>(module, uri.display);
  const auto& f = *module->functions;

  struct ck_mechanism_info mechanism {};
  // Asked before the login, so a token that cannot sign this way costs the user no PIN entry.
  const ck_rv_t mechanismRv = f.C_GetMechanismInfo(slot, CKM_EDDSA, &mechanism);
  if (mechanismRv != CKR_OK || (mechanism.flags & CKF_SIGN) == 0) {
    error = uri.display + ": token \"" + label + "\" does not offer CKM_EDDSA for signing (" +
            (mechanismRv != CKR_OK ? ReturnValueName(mechanismRv) : "no CKF_SIGN") +
            "), so it cannot sign with Ed25519";
    return false;
  }
  // Without CKF_RW_SESSION the session is read-only, which is enough here: nothing is written to
  // the token.
  ck_rv_t rv = f.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &opened->session);
  if (rv != CKR_OK) {
    error = uri.display + ": C_OpenSession failed: " + ReturnValueName(rv);
    return false;
  }
  opened->sessionOpen = true;
  if (!LogIn(*module, uri, token, opened->session, pinSource, error)) return false;

  ck_object_class_t privateClass = CKO_PRIVATE_KEY;
  std::vector<struct ck_attribute> search = {{CKA_CLASS, &privateClass, sizeof privateClass}};
  // Attributes hold non-const pointers, so these copies are what the search points at; they must
  // live until FindObjects returns.
  std::string object = uri.object, id = uri.id;
  if (uri.hasObject)
    search.push_back({CKA_LABEL, object.empty() ? nullptr : &object[0], object.size()});
  // With neither object= nor id= the search is by class alone and succeeds only when it finds a
  // single private key.
  if (uri.hasId) search.push_back({CKA_ID, id.empty() ? nullptr : &id[0], id.size()});
  std::vector<ck_object_handle_t> found;
  if (!FindObjects(*module, opened->session, search, 2, found, error)) {
    error = uri.display + ": " + error;
    return false;
  }
  if (found.empty()) {
    error = uri.display + ": no such private key on token \"" + label + "\"";
    return false;
  }
  if (found.size() > 1) {
    error = uri.display + ": several private keys on token \"" + label +
            "\" match; name one with object= or id=";
    return false;
  }
  // Taken out now because the search for the public key overwrites `found`.
  opened->privateKey = found.front();

  unsigned long keyType = 0;
  std::string params;
  if (!GetUnsigned(*module, opened->session, opened->privateKey, CKA_KEY_TYPE, keyType)) {
    error = uri.display + ": the token does not tell the key's type";
    return false;
  }
  if (keyType != CKK_EC_EDWARDS) {
    error = uri.display + ": the key is " + KeyTypeName(keyType) + ", not an Ed25519 key";
    return false;
  }
  // The result is not tested: without the attribute `params` matches no known curve, and the key
  // is refused below.
  GetAttribute(*module, opened->session, opened->privateKey, CKA_EC_PARAMS, params);
  const EdwardsCurve curve = ClassifyEdwardsParams(params);
  if (curve != EdwardsCurve::kEd25519) {
    error = uri.display + ": the key is " +
            (curve == EdwardsCurve::kEd448 ? "an Ed448 key" : "an Edwards key of another curve") +
            ", not an Ed25519 key";
    return false;
  }

  // The public key: the object with the private key's id, else its label.
  std::string keyId, keyLabel;
  GetAttribute(*module, opened->session, opened->privateKey, CKA_ID, keyId);
  GetAttribute(*module, opened->session, opened->privateKey, CKA_LABEL, keyLabel);
  ck_object_class_t publicClass = CKO_PUBLIC_KEY;
  std::vector<struct ck_attribute> publicSearch = {{CKA_CLASS, &publicClass, sizeof publicClass}};
  // The id is preferred, and the label is used only when the id is empty. With both empty, the
  // search keeps its class entry alone.
  if (!keyId.empty()) {
    publicSearch.push_back({CKA_ID, &keyId[0], keyId.size()});
  } else if (!keyLabel.empty()) {
    publicSearch.push_back({CKA_LABEL, &keyLabel[0], keyLabel.size()});
  }
  if (!FindObjects(*module, opened->session, publicSearch, 2, found, error)) {
    error = uri.display + ": " + error;
    return false;
  }
  std::string point;
  // A size of 1 means that neither id nor label narrowed the search. Even a single public key
  // found that way is refused, since nothing ties it to the private key.
  if (publicSearch.size() == 1 || found.size() != 1 ||
      !GetAttribute(*module, opened->session, found.front(), CKA_EC_POINT, point)) {
    error = uri.display + ": no public key object on token \"" + label +
            "\" matches the private key (" + (keyId.empty() ? "by its label" : "by its CKA_ID") +
            "): the tool needs it for the key id and to check the token's signatures";
    return false;
  }
  if (!PublicKeyFromPoint(point, opened->publicKey)) {
    error = uri.display + ": the public key's CKA_EC_POINT is not an Ed25519 key (" +
            std::to_string(point.size()) + " bytes)";
    return false;
  }
  // The caller now owns the key, and with it the open session, which lasts until the key is
  // destroyed.
  key = std::move(opened);
  return true;
}

}  // namespace qv::tools
