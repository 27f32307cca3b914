// A PKCS#11 module for the tests of signing through a token where SoftHSM2
// cannot go: a token whose key parameters are the printable "edwards25519"
// and whose EC point is a DER OCTET STRING, one without CKM_EDDSA, one
// without a public key object, and one whose signatures are wrong. The
// mode comes from QV_FAKE_PKCS11_MODE ("good", "no-eddsa", "no-public-key",
// "bad-signature"); the token is labelled "fake" and holds one Ed25519 key
// of a fixed seed, labelled "fw-key" with CKA_ID 01.
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Must stay ahead of the include: it makes the header declare the lower-case names, such as
// ck_rv_t, that this code uses.
#define CRYPTOKI_GNU 1
#include <p11-kit/pkcs11.h>

namespace {

// Handles must be nonzero, because zero in the search state means that there is nothing to return.
constexpr ck_object_handle_t kPrivateKey = 1;
constexpr ck_object_handle_t kPublicKey = 2;

// Read from the environment at each call, so a mode change takes effect without reloading the
// module. An unset variable means "good".
std::string Mode() {
  const char* mode = std::getenv("QV_FAKE_PKCS11_MODE");
  return mode ? mode : "good";
}

struct Key {
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  Key() {
    unsigned char seed[crypto_sign_SEEDBYTES];
    // A fixed seed yields the same key pair in every process, so signatures made in one run verify
    // against a public key read in another.
    std::memset(seed, 0x42, sizeof seed);
    crypto_sign_seed_keypair(publicKey, secretKey, seed);
  }
};

const Key& TheKey() {
  static const Key key;
  return key;
}

// What the current search is for, and whether it has been answered.
ck_object_handle_t found = 0;

// Token text fields are padded with blanks and carry no terminating zero. The text must be no
// longer than the field.
void Pad(unsigned char* field, std::size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, std::strlen(text));
}

ck_rv_t Initialize(void*) { return CKR_OK; }
ck_rv_t Finalize(void*) { return CKR_OK; }

ck_rv_t GetSlotList(unsigned char, ck_slot_id_t* slots, unsigned long* count) {
  // A null array asks only for the count. Otherwise the caller provides room for the single slot
  // id.
  if (slots != nullptr) slots[0] = 3;
  *count = 1;
  return CKR_OK;
}

ck_rv_t GetTokenInfo(ck_slot_id_t, struct ck_token_info* info) {
  std::memset(info, 0, sizeof *info);
  Pad(info->label, sizeof info->label, "fake");
  Pad(info->manufacturer_id, sizeof info->manufacturer_id, "qv");
  Pad(info->model, sizeof info->model, "test");
  Pad(info->serial_number, sizeof info->serial_number, "1");
  info->flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED;
  return CKR_OK;
}

ck_rv_t GetMechanismInfo(ck_slot_id_t, ck_mechanism_type_t type, struct ck_mechanism_info* info) {
  // Refusing the mechanism here is all that "no-eddsa" changes; SignInit does not look at the
  // mode.
  if (type != CKM_EDDSA || Mode() == "no-eddsa") return CKR_MECHANISM_INVALID;
  std::memset(info, 0, sizeof *info);
  info->flags = CKF_SIGN;
  return CKR_OK;
}

ck_rv_t OpenSession(ck_slot_id_t, ck_flags_t, void*, ck_notify_t, ck_session_handle_t* session) {
  *session = 5;
  return CKR_OK;
}

ck_rv_t CloseSession(ck_session_handle_t) { return CKR_OK; }

ck_rv_t Login(ck_session_handle_t, ck_user_type_t, unsigned char* pin, unsigned long length) {
  // The length is tested first, so memcmp never reads past a shorter PIN.
  return length == 4 && std::memcmp(pin, "1234", 4) == 0 ? CKR_OK : CKR_PIN_INCORRECT;
}

// Only the class in the template matters; a label or id is ignored, so a search for a wrong label
// still finds the key. A template without a class finds nothing, and neither does a public key
// search in "no-public-key" mode.
ck_rv_t FindObjectsInit(ck_session_handle_t, struct ck_attribute* search, unsigned long count) {
  found = 0;
  for (unsigned long i = 0; i < count; ++i) {
    if (search[i].type != CKA_CLASS) continue;
    const auto wanted = *static_cast<const ck_object_class_t*>(search[i].value);
    if (wanted == CKO_PRIVATE_KEY) found = kPrivateKey;
    if (wanted == CKO_PUBLIC_KEY && Mode() != "no-public-key") found = kPublicKey;
  }
  return CKR_OK;
}

ck_rv_t FindObjects(ck_session_handle_t, ck_object_handle_t* objects, unsigned long most,
                    unsigned long* count) {
  *count = 0;
  // The object is handed out once and then cleared, so the next call reports zero objects, which
  // is how a caller looping over results knows to stop. Asking for zero objects leaves the search
  // untouched.
  if (found != 0 && most > 0) {
    objects[0] = found;
    *count = 1;
    found = 0;
  }
  return CKR_OK;
}

ck_rv_t FindObjectsFinal(ck_session_handle_t) { return CKR_OK; }

ck_rv_t GetAttributeValue(ck_session_handle_t, ck_object_handle_t object,
                          struct ck_attribute* attributes, unsigned long count) {
  for (unsigned long i = 0; i < count; ++i) {
    std::string value;
    unsigned long keyType = CKK_EC_EDWARDS;
    switch (attributes[i].type) {
      case CKA_KEY_TYPE:
        // Numeric attributes travel as the raw bytes of a native unsigned long, not as text.
        value.assign(reinterpret_cast<const char*>(&keyType), sizeof keyType);
        break;
      case CKA_EC_PARAMS:
        // 0x13 is the DER tag of a PrintableString and 0x0c its length, the 12 characters of
        // "edwards25519".
        value = std::string("\x13\x0c", 2) + "edwards25519";
        break;
      case CKA_ID:
        value = "\x01";
        break;
      case CKA_LABEL:
        value = "fw-key";
        break;
      case CKA_EC_POINT:
        // The private key has no point to offer. The return leaves any later attributes in the
        // request unfilled.
        if (object != kPublicKey) return CKR_ATTRIBUTE_TYPE_INVALID;
        // 0x04 tags an OCTET STRING and 0x20 is its length of 32, so the value is 34 bytes in all.
        value = std::string("\x04\x20", 2) +
                std::string(reinterpret_cast<const char*>(TheKey().publicKey), 32);
        break;
      default:
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // Callers usually ask twice: first with a null value to learn the length, then with a buffer
    // of that size. Each attribute is handled separately, so one request may mix both.
    if (attributes[i].value == nullptr) {
      attributes[i].value_len = value.size();
    } else if (attributes[i].value_len < value.size()) {
      return CKR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(attributes[i].value, value.data(), value.size());
      attributes[i].value_len = value.size();
    }
  }
  return CKR_OK;
}

ck_rv_t SignInit(ck_session_handle_t, struct ck_mechanism* mechanism, ck_object_handle_t key) {
  // The public key's handle is refused too, with the same code as a wrong mechanism.
  return mechanism->mechanism == CKM_EDDSA && key == kPrivateKey ? CKR_OK : CKR_MECHANISM_INVALID;
}

ck_rv_t Sign(ck_session_handle_t, unsigned char* data, unsigned long length,
             unsigned char* signature, unsigned long* signatureLength) {
  if (*signatureLength < crypto_sign_BYTES) return CKR_BUFFER_TOO_SMALL;
  // Signs the data as given with plain Ed25519; the caller must not expect any hashing before it.
  crypto_sign_detached(signature, nullptr, data, length, TheKey().secretKey);
  // Flipping one bit keeps the length and the success code right, so only verifying the signature
  // reveals the damage.
  if (Mode() == "bad-signature") signature[0] ^= 1;
  *signatureLength = crypto_sign_BYTES;
  return CKR_OK;
}

struct ck_function_list* Functions() {
  // Built once, on first use. The braces zero the table, so functions not assigned below stay null
  // and a caller must keep to those set here.
  static struct ck_function_list list = [] {
    struct ck_function_list made {};
    made.version.major = 2;
    made.version.minor = 40;
    made.C_Initialize = Initialize;
    made.C_Finalize = Finalize;
    made.C_GetSlotList = GetSlotList;
    made.C_GetTokenInfo = GetTokenInfo;
    made.C_GetMechanismInfo = GetMechanismInfo;
    made.C_OpenSession = OpenSession;
    made.C_CloseSession = CloseSession;
    made.C_Login = Login;
    made.C_FindObjectsInit = FindObjectsInit;
    made.C_FindObjects = FindObjects;
    made.C_FindObjectsFinal = FindObjectsFinal;
    made.C_GetAttributeValue = GetAttributeValue;
    made.C_SignInit = SignInit;
    made.C_Sign = Sign;
    return made;
  }();
  return &list;
}

}  // namespace

// C linkage keeps the name unmangled, since a PKCS#11 loader looks this function up by name. The
// table it returns is static and must not be freed.
extern "C" ck_rv_t C_GetFunctionList(struct ck_function_list** list) {
  *list = Functions();
  return CKR_OK;
}
