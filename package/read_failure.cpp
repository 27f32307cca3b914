#include "package/read_failure.h"

#include <cstdio>
#include <cstring>

namespace qv::upgradeFile {

namespace {

// Each kind's text, in the order of FailureKind, one after the other: one
// string, so that the table needs no pointers. The text of a failed call on
// a path is the action before the path ("<action><path>: error: <why>"),
// and only those end with a space.
constexpr char kTexts[] =
    "\0"                                        // kNone
    "No file specified\0"                       // kNoFile
    "Couldn't open file \0"                     // kOpen
    "Unable to read header bytes\0"             // kHeaderRead
    "Unable to parse header\0"                  // kHeaderParse
    "Unable to read inner file header\0"        // kInnerHeaderRead
    "Unable to parse inner header\0"            // kInnerHeaderParse
    "Unable to read bytes\0"                    // kPayloadRead
    "Header MD5 check failed\0"                 // kDigest
    "\0"                                        // kOutOfMemory: made below
    "Invalid offset\0"                          // kInvalidOffset
    "Couldn't open upgrade file \0"             // kOpenForExtraction
    "Unable to find internal file in \0"        // kSeek
    "Couldn't remove extraction file \0"        // kDestinationRemove
    "Couldn't open extraction file \0"          // kDestinationOpen
    "Couldn't write extraction file \0"         // kDestinationWrite
    "Error reading internal file to extract\0"  // kExtractRead
    "Couldn't secure the package file \0"       // kSecure
    "Package is open for writing elsewhere\0"   // kOpenForWriting
    "Couldn't read the signature of \0"         // kSignatureRead
    "\0"                                        // kSignature: the reason
    "Package changed after verification";       // kChanged

constexpr std::size_t TextCount() {
  std::size_t count = 1;
  for (char c : kTexts) count += c == '\0' ? 1 : 0;
  return count - 1;  // the terminating NUL ends the last one
}
static_assert(TextCount() == static_cast<std::size_t>(FailureKind::kChanged) + 1,
              "one text for each kind");

const char* KindText(FailureKind kind) {
  const char* text = kTexts;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kind); ++i) text += std::strlen(text) + 1;
  return text;
}

}  // namespace

void FailureText(const Failure& failure, std::string& text) {
  const char* kindText = KindText(failure.kind);
  const std::size_t length = std::strlen(kindText);
  if (failure.kind == FailureKind::kOutOfMemory) {
    char line[64];
    std::snprintf(line, sizeof line, "Out of memory after %u inner files", failure.count);
    text.assign(line);
  } else if (failure.kind == FailureKind::kSignature) {
    text = failure.reason;
  } else if (length == 0 || kindText[length - 1] != ' ') {
    text = kindText;
  } else {
    // The form of every failed call's text (fileutil/system_error.h).
    text = kindText;
    if (failure.subject != nullptr) text += *failure.subject;
    text += ": error: ";
    text += failure.errorNumber != 0 || failure.reason.empty() ? std::strerror(failure.errorNumber)
                                                               : failure.reason.c_str();
  }
}

bool Failed(FailureKind kind, const std::string& path, int errorNumber, Failure& failure) {
  failure.kind = kind;
  failure.subject = &path;
  failure.errorNumber = errorNumber;
  return false;
}

bool IsInnerFileFailure(FailureKind kind) {
  return kind == FailureKind::kInnerHeaderRead || kind == FailureKind::kInnerHeaderParse ||
         kind == FailureKind::kPayloadRead || kind == FailureKind::kDigest;
}

}  // namespace qv::upgradeFile
