/*
 * Turns what a run learnt into key=value text, and reads an earlier record back to number the
 * attempts. ReadPrevious parses the old file into `previous`; Write then has Attempt compare the
 * current facts with it, formats into the member buffer `text` and passes that to the file.
 * ReadPrevious must come before the first Write, which replaces the file. Write leaves `previous`
 * alone, so two writes with the same facts in one run carry the same attempt number.
 */
#include "driver/outcome_record.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "fileutil/descriptor_io.h"
#include "fileutil/unique_fd.h"

namespace qv::upgrader {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends to a buffer of fixed size; what does not fit is dropped.
class TextBuffer {
 public:
  TextBuffer(char* buffer, std::size_t size) : out(buffer), capacity(size) {}

  void Append(const char* text) {
    for (; *text != '\0'; ++text) Put(*text);
  }
  // `text` as a value: control bytes, DEL and '\' as "\xNN".
  void AppendEscaped(const char* text) {
    for (; *text != '\0'; ++text) {
      // Unsigned, so that bytes from 0x80 up are not taken for negative values below 0x20; they
      // pass unchanged. A newline becomes "\x0a" and a backslash "\x5c", so a value can neither
      // start a line of its own nor be mistaken for an escape.
      const auto byte = static_cast<unsigned char>(*text);
      if (byte < 0x20 || byte == 0x7f || byte == '\\') {
        Put('\\');
        Put('x');
        Put(kHexDigits[byte >> 4]);
        Put(kHexDigits[byte & 15]);
      } else {
        Put(*text);
      }
    }
  }
  void Line(const char* key, const char* value) {
    Append(key);
    Put('=');
    AppendEscaped(value);
    Put('\n');
  }
  std::size_t Length() const { return length; }

 private:
  void Put(char c) {
    // The one place that stores a byte, which keeps `length` from passing `capacity`.
    if (length < capacity) out[length++] = c;
  }

  char* out;
  std::size_t capacity;
  std::size_t length = 0;
};

// The escaped value of the package path: four bytes per byte at most.
constexpr std::size_t kEscapedPackageBytes = sizeof(PackageFacts::package) * 4 + 1;

// Empty while the size is unknown. The largest 64-bit value has 20 digits, so 24 bytes hold it
// with its terminator.
void SizeText(const PackageFacts& facts, char (&out)[24]) {
  out[0] = '\0';
  if (facts.sizeKnown) std::snprintf(out, sizeof out, "%" PRIu64, facts.size);
}

void HeadersText(const PackageFacts& facts, char (&out)[33]) {
  out[0] = '\0';
  if (facts.headersKnown) HexText(facts.headersMd5, sizeof facts.headersMd5, out);
}

bool ValidKey(const std::string& key) {
  if (key.empty()) return false;
  for (const char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Leaves `attempt` untouched when it returns false.
bool ParseAttempt(const std::string& text, uint32_t& attempt) {
  // Ten digits at most keep the sum below far from overflowing 64 bits. Refusing a leading zero
  // also refuses "0" itself.
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can still be too large for 32 bits: 4294967296 is refused here.
  if (number > 4294967295u) return false;
  attempt = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

const char* OutcomeWord(Outcome outcome) {
  switch (outcome) {
    case Outcome::kStarted:
      return "started";
    case Outcome::kInstalled:
      return "installed";
    case Outcome::kValidatorFailed:
      return "validator-failed";
    case Outcome::kInstallFailed:
      return "install-failed";
    case Outcome::kExtractFailed:
      return "extract-failed";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kNoPackage:
      return "no-package";
    case Outcome::kRamdiskRefused:
      return "ramdisk-refused";
    case Outcome::kNoSpace:
      return "no-space";
    case Outcome::kStopped:
      return "stopped";
  }
  // Reached only by a value that is none of the enumerators.
  return "stopped";
}

void HexText(const unsigned char* bytes, std::size_t size, char* out) {
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: the byte 0xAF gives "af".
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  out[2 * size] = '\0';
}

std::size_t FormatOutcomeRecord(Outcome outcome, const char* message, const PackageFacts& facts,
                                bool signingFields, uint32_t attempt, char* out,
                                std::size_t capacity) {
  TextBuffer text(out, capacity);
  text.Line("outcome", OutcomeWord(outcome));
  text.Line("message", message);
  text.Line("package", facts.package);
  char size[24];
  SizeText(facts, size);
  text.Line("size", size);
  char headers[33];
  HeadersText(facts, headers);
  text.Line("headers_md5", headers);
  if (signingFields) {
    const upgradeFile::VerifiedPackage& signature = facts.signature;
    char sha256[65] = "";
    char keyId[17] = "";
    char version[12] = "";
    // Without a verified signature the four lines are still written, with empty values, so the set
    // of keys depends on `signingFields` alone.
    if (facts.verified) {
      HexText(signature.sha256, sizeof signature.sha256, sha256);
      HexText(signature.keyId, sizeof signature.keyId, keyId);
      std::snprintf(version, sizeof version, "%u",
                    static_cast<unsigned>(signature.securityVersion));
    }
    text.Line("sha256", sha256);
    text.Line("key_id", keyId);
    text.Line("security_version", version);
    text.Line("device_class", facts.verified ? signature.deviceClass : "");
  }
  // Holds the longest int, "-2147483648", and its terminator. An exit status of 0 is written as
  // "0", while an empty value means that no exit was recorded.
  char status[12] = "";
  if (facts.validatorExited) std::snprintf(status, sizeof status, "%d", facts.validatorStatus);
  text.Line("validator_status", status);
  char attemptText[12];
  std::snprintf(attemptText, sizeof attemptText, "%u", static_cast<unsigned>(attempt));
  text.Line("attempt", attemptText);
  return text.Length();
}

bool ParseOutcomeRecord(const std::string& text, PreviousRecord& record) {
  // Filled in place of `record`, so a malformed text leaves the caller's record as it was.
  PreviousRecord parsed;
  bool seen[5] = {false, false, false, false, false};
  std::string keys;  // every key seen, each followed by '\n'
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;  // the last line has no end
    // The first '=' ends the key, so "a=b=c" has the value "b=c". A line without one may find the
    // '=' of a later line, hence the comparison with `end`.
    const std::size_t equals = text.find('=', start);
    if (equals == std::string::npos || equals > end) return false;
    const std::string key = text.substr(start, equals - start);
    const std::string value = text.substr(equals + 1, end - equals - 1);
    // The newlines on both sides make the search match whole keys: "size" is not found within
    // "\nmax_size\n". ValidKey comes first and keeps newlines out of the keys.
    if (!ValidKey(key) || keys.find("\n" + key + "\n") != std::string::npos) return false;
    keys += "\n" + key + "\n";
    // Other valid keys, such as message or sha256, are accepted and ignored, so a record is
    // readable with or without the signing fields.
    if (key == "outcome") {
      parsed.outcome = value;
      seen[0] = true;
    } else if (key == "package") {
      parsed.package = value;
      seen[1] = true;
    } else if (key == "size") {
      parsed.size = value;
      seen[2] = true;
    } else if (key == "headers_md5") {
      parsed.headersMd5 = value;
      seen[3] = true;
    } else if (key == "attempt") {
      if (!ParseAttempt(value, parsed.attempt)) return false;
      seen[4] = true;
    }
    start = end + 1;
  }
  // An empty text skips the loop above and is refused here.
  for (const bool present : seen) {
    if (!present) return false;
  }
  record = parsed;
  return true;
}

OutcomeRecord::OutcomeRecord(const std::string& path, bool signing)
    : enabled(!path.empty()), signingFields(signing), file(path) {}

void OutcomeRecord::ReadPrevious() {
  havePrevious = false;
  if (!enabled) return;
  char wrong[320];
  if (!file.DirectoryIsOwn(wrong, sizeof wrong)) return;
  // O_NONBLOCK keeps the open from waiting if the path is a FIFO. The type is then judged by fstat
  // on the open descriptor, so it belongs to the very file that is read.
  utils::UniqueFd fd(::open(file.Path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  std::string bytes;
  char buffer[512];
  for (;;) {
    const ssize_t got = utils::ReadOnce(fd.Get(), buffer, sizeof buffer);
    if (got < 0) return;
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    // Checked after each read, so an oversized file is given up early; one of exactly 4096 bytes
    // is still accepted.
    if (bytes.size() > kMaxBytes) return;
  }
  havePrevious = ParseOutcomeRecord(bytes, previous);
}

uint32_t OutcomeRecord::Attempt(const PackageFacts& facts) const {
  if (!havePrevious || previous.outcome == OutcomeWord(Outcome::kInstalled)) return 1;
  char package[kEscapedPackageBytes];
  // One byte is held back for the terminator, which leaves 128 for a 32-byte field of which each
  // byte may take four.
  TextBuffer escaped(package, sizeof package - 1);
  escaped.AppendEscaped(facts.package);
  package[escaped.Length()] = '\0';
  char size[24];
  SizeText(facts, size);
  char headers[33];
  HeadersText(facts, headers);
  // Both sides are in written form: the parser keeps values escaped, and an unknown size or
  // checksum is an empty string that matches only an empty one.
  if (previous.package.compare(package) != 0 || previous.size.compare(size) != 0 ||
      previous.headersMd5.compare(headers) != 0) {
    return 1;
  }
  // An attempt of 3 is followed by 4. The largest value stays where it is, as wrapping to 0 would
  // produce a record that ParseAttempt refuses.
  return previous.attempt == UINT32_MAX ? previous.attempt : previous.attempt + 1;
}

void OutcomeRecord::Write(Outcome outcome, const char* message, const PackageFacts& facts) {
  if (!enabled) return;
  // These lines are not the run's outcome: they are logged past its record.
  char wrong[320];
  if (!file.DirectoryIsOwn(wrong, sizeof wrong)) {
    syslog(LOG_ERR, "Unable to write the outcome record %s: %s\n", file.Path().c_str(), wrong);
    return;
  }
  // The text goes into the object's own buffer, so no heap memory is needed for it. Attempt is
  // evaluated against the record read earlier, not the file about to be replaced.
  const std::size_t length = FormatOutcomeRecord(outcome, message, facts, signingFields,
                                                 Attempt(facts), text, sizeof text);
  if (!file.Write(text, length, 0644)) {
    syslog(LOG_ERR, "Unable to write the outcome record %s: %s\n", file.Path().c_str(),
           std::strerror(errno));
  }
}

}  // namespace qv::upgrader
