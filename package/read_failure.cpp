#include "package/read_failure.h"

#include <cstdio>

#include "fileutil/system_error.h"

namespace qv::upgradeFile {

namespace {

// "<action><path>: error: <errno's text or the reason>".
void CallText(const char* actionAndSpace, const Failure& failure, std::string& text) {
  if (failure.errorNumber != 0 || failure.reason.empty()) {
    text = upgrader::utils::SystemErrorText(actionAndSpace, failure.subject, failure.errorNumber);
  } else {
    text = actionAndSpace + failure.subject + ": error: " + failure.reason;
  }
}

}  // namespace

void FailureText(const Failure& failure, std::string& text) {
  switch (failure.kind) {
    case FailureKind::kNone:
      text.clear();
      return;
    case FailureKind::kNoFile:
      text = "No file specified";
      return;
    case FailureKind::kOpen:
      CallText("Couldn't open file ", failure, text);
      return;
    case FailureKind::kHeaderRead:
      text = "Unable to read header bytes";
      return;
    case FailureKind::kHeaderParse:
      text = "Unable to parse header";
      return;
    case FailureKind::kInnerHeaderRead:
      text = "Unable to read inner file header";
      return;
    case FailureKind::kInnerHeaderParse:
      text = "Unable to parse inner header";
      return;
    case FailureKind::kPayloadRead:
      text = "Unable to read bytes";
      return;
    case FailureKind::kDigest:
      text = "Header MD5 check failed";
      return;
    case FailureKind::kOutOfMemory: {
      char line[64];
      std::snprintf(line, sizeof line, "Out of memory after %u inner files", failure.count);
      text.assign(line);
      return;
    }
    case FailureKind::kInvalidOffset:
      text = "Invalid offset";
      return;
    case FailureKind::kOpenForExtraction:
      CallText("Couldn't open upgrade file ", failure, text);
      return;
    case FailureKind::kSeek:
      CallText("Unable to find internal file in ", failure, text);
      return;
    case FailureKind::kDestinationRemove:
      CallText("Couldn't remove extraction file ", failure, text);
      return;
    case FailureKind::kDestinationOpen:
      CallText("Couldn't open extraction file ", failure, text);
      return;
    case FailureKind::kDestinationWrite:
      CallText("Couldn't write extraction file ", failure, text);
      return;
    case FailureKind::kExtractRead:
      text = "Error reading internal file to extract";
      return;
    case FailureKind::kSecure:
      CallText("Couldn't secure the package file ", failure, text);
      return;
    case FailureKind::kOpenForWriting:
      text = "Package is open for writing elsewhere";
      return;
    case FailureKind::kSignatureRead:
      CallText("Couldn't read the signature of ", failure, text);
      return;
    case FailureKind::kSignature:
      text = failure.reason;
      return;
    case FailureKind::kChanged:
      text = "Package changed after verification";
      return;
  }
  text.clear();
}

bool IsInnerFileFailure(FailureKind kind) {
  return kind == FailureKind::kInnerHeaderRead || kind == FailureKind::kInnerHeaderParse ||
         kind == FailureKind::kPayloadRead || kind == FailureKind::kDigest;
}

}  // namespace qv::upgradeFile
