// What went wrong in the reader's last failed call: a kind that callers can
// decide by, and the details its text is made of. The texts themselves come
// from FailureText alone, so each is spelled in one place.
#pragma once

#include <cstdint>
#include <string>

namespace qv::upgradeFile {

enum class FailureKind {
  kNone,
  // ParseFile
  kNoFile,            // "No file specified"
  kOpen,              // "Couldn't open file <path>: error: <text>"
  kHeaderRead,        // "Unable to read header bytes"
  kHeaderParse,       // "Unable to parse header"
  kInnerHeaderRead,   // "Unable to read inner file header"
  kInnerHeaderParse,  // "Unable to parse inner header"
  kPayloadRead,       // "Unable to read bytes"
  kDigest,            // "Header MD5 check failed"
  kOutOfMemory,       // "Out of memory after <count> inner files"
  // ExtractFile
  kInvalidOffset,      // "Invalid offset"
  kOpenForExtraction,  // "Couldn't open upgrade file <path>: error: <text>"
  kSeek,               // "Unable to find internal file in <path>: error: <text>"
  kDestinationRemove,  // "Couldn't remove extraction file <path>: error: <text>"
  kDestinationOpen,    // "Couldn't open extraction file <path>: error: <text>"
  kDestinationWrite,   // "Couldn't write extraction file <path>: error: <text>"
  kExtractRead,        // "Error reading internal file to extract"
  // A signing build's guard (package/signing_guard.h)
  kSecure,          // "Couldn't secure the package file <path>: error: <text>"
  kOpenForWriting,  // "Package is open for writing elsewhere"
  kSignatureRead,   // "Couldn't read the signature of <path>: error: <text>"
  kSignature,       // the signature check's own text, in `reason`
  kChanged,         // "Package changed after verification"
};

struct Failure {
  FailureKind kind = FailureKind::kNone;
  // The path the text names; it must outlive the call that makes the text.
  const std::string* subject = nullptr;
  int errorNumber = 0;  // errno of the failed call, 0 when `reason` says why
  std::string reason;   // why, in words, when there is no errno
  uint32_t count = 0;   // kOutOfMemory: the inner files accepted
};

// Records a failed system call on `path` (which must outlive the failure's
// text) as `failure`; false, for the caller to return.
bool Failed(FailureKind kind, const std::string& path, int errorNumber, Failure& failure);

// Sets `text` to the failure's text. For kOutOfMemory it assigns within the
// capacity `text` already has (the reader reserves it), so that the text can
// be set when no memory is left.
void FailureText(const Failure& failure, std::string& text);

// Whether the failure concerns the inner file after the accepted ones.
bool IsInnerFileFailure(FailureKind kind);

}  // namespace qv::upgradeFile
