/*
 * Turns the text of a pkcs11: URI into a Pkcs11Uri or a message that says what is wrong with it.
 * ParsePkcs11Uri cuts the text at the question mark, checks and decodes the attributes of both
 * halves into a list, and only then fills in the fields from that list. Splitting comes before
 * percent-decoding, so an escaped separator stays part of its value. The caller should pass a
 * fresh Pkcs11Uri and not use it after a failure, since some fields may already be set.
 */
#include "tools/upgrade_package/pkcs11_uri.h"

#include <set>
#include <vector>

#include "cli/command_line.h"

namespace qv::tools {

namespace {

// An array and not a pointer, so that sizeof counts the characters: 8 with the closing zero, hence
// the "- 1" where the scheme is skipped.
constexpr const char kScheme[] = "pkcs11:";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false on a cut or bad escape.
bool PercentDecode(const std::string& text, std::string& decoded) {
  decoded.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // An escape cut off by the end of the text counts as a bad digit: for "%4" high is 4 but low
    // is -1.
    const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    // For example %3b gives 3 << 4 | 11 = 59, a semicolon.
    decoded.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return true;
}

// Empty parts are kept, so "a=1;" yields "a=1" and "". The parser then refuses the empty one as no
// attribute=value pair.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

bool IsPkcs11Uri(const std::string& text) { return text.rfind(kScheme, 0) == 0; }

bool ParsePkcs11Uri(const std::string& text, Pkcs11Uri& uri, std::string& error) {
  if (!IsPkcs11Uri(text)) {
    error = "not a PKCS#11 URI (it starts with pkcs11:)";
    return false;
  }
  // Only the first question mark divides the text; later ones belong to the query.
  const std::size_t query = text.find('?');
  const std::string path =
      text.substr(sizeof kScheme - 1,
                  query == std::string::npos ? std::string::npos : query - (sizeof kScheme - 1));
  uri.display = std::string(kScheme) + path;
  const std::string prefix = uri.display + ": ";
  struct Part {
    std::string attribute;
    std::string value;
  };
  std::vector<Part> parts;
  // Shared by both halves, so a name counts as repeated across path and query too.
  std::set<std::string> seen;
  // Path attributes are separated by ';', query attributes by '&'.
  const auto parse = [&](const std::string& body, bool inQuery) {
    // An empty half is accepted, so "pkcs11:" alone parses and sets no attribute.
    if (body.empty()) return true;
    for (const std::string& item : Split(body, inQuery ? '&' : ';')) {
      // The first equals sign divides name from value, so a value may contain more of them.
      const std::size_t equals = item.find('=');
      const std::string attribute = item.substr(0, equals);
      if (equals == std::string::npos || attribute.empty()) {
        error = prefix + "\"" + item + "\" is not an attribute=value pair";
        return false;
      }
      if (!seen.insert(attribute).second) {
        error = prefix + "the attribute " + attribute + " is given twice";
        return false;
      }
      static const std::set<std::string> kPath = {"token",  "manufacturer", "model", "serial",
                                                  "object", "id",           "type",  "slot-id"};
      static const std::set<std::string> kQuery = {"pin-value", "pin-source"};
      if ((inQuery ? kQuery : kPath).count(attribute) == 0) {
        if (attribute == "module-path" || attribute == "module-name") {
          error = prefix + "the module is not taken from the URI (" + attribute +
                  "): give --pkcs11-module PATH or set UPGRADE_PACKAGE_PKCS11_MODULE";
        } else {
          error = prefix + "the " + (inQuery ? "query" : "path") + " attribute " + attribute +
                  " is not understood (" +
                  (inQuery ? "pin-value, pin-source"
                           : "token, manufacturer, model, serial, slot-id, object, id, type") +
                  " are)";
        }
        return false;
      }
      Part part{attribute, ""};
      if (!PercentDecode(item.substr(equals + 1), part.value)) {
        error = prefix + "the value of " + attribute + " has a bad %-escape";
        return false;
      }
      parts.push_back(std::move(part));
    }
    return true;
  };
  if (!parse(path, false)) return false;
  if (query != std::string::npos && !parse(text.substr(query + 1), true)) return false;
  // Runs only once both halves have passed, but a bad type or slot-id can still fail here, after
  // earlier attributes were stored.
  for (Part& part : parts) {
    const std::string& a = part.attribute;
    if (a == "token") {
      uri.hasToken = true, uri.token = part.value;
    } else if (a == "manufacturer") {
      uri.hasManufacturer = true, uri.manufacturer = part.value;
    } else if (a == "model") {
      uri.hasModel = true, uri.model = part.value;
    } else if (a == "serial") {
      uri.hasSerial = true, uri.serial = part.value;
    } else if (a == "object") {
      uri.hasObject = true, uri.object = part.value;
    } else if (a == "id") {
      uri.hasId = true, uri.id = part.value;
    } else if (a == "type") {
      // The type is checked but not stored, as private is the one value accepted.
      if (part.value != "private") {
        error = prefix + "type=" + part.value + " names no private key (type=private does)";
        return false;
      }
    } else if (a == "slot-id") {
      uint64_t slot = 0;
      std::string reason;
      if (!cli::ParseUnsigned(part.value, UINT32_MAX, slot, reason)) {
        error = prefix + "slot-id: " + reason;
        return false;
      }
      uri.hasSlotId = true, uri.slotId = static_cast<unsigned long>(slot);
    } else if (a == "pin-value") {
      uri.hasPinValue = true;
      // Swapped, not copied, so the list is left with the field's former text in place of the PIN.
      uri.pinValue.text.swap(part.value);
    } else {
      // Only pin-source can get here, because the sets above let no other name through. A name
      // added to them needs its own branch, or its value would end up as the PIN source.
      uri.hasPinSource = true, uri.pinSource = part.value;
    }
  }
  if (uri.hasPinValue && uri.hasPinSource) {
    error = prefix + "pin-value and pin-source are both given";
    return false;
  }
  return true;
}

}  // namespace qv::tools
