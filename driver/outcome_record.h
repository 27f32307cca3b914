// The outcome record (QV_OUTCOME_FILE): what the last attempt came to, kept
// on the device for its start-up, which can tell from it a package that
// always fails from one that was cut short, and stop re-delivering it.
//
// Lines "key=value\n" in this order: outcome, message, package, size,
// headers_md5, in a signing build sha256, key_id, security_version and
// device_class, then validator_status and attempt. A value's bytes below
// 0x20, 0x7f and '\' are written as "\xNN" (two lower-case hex digits).
// Written whole or not at all ("<path>.new", fsync, rename, fsync of the
// directory; mode 0644), by the program itself: "started" right before the
// validator runs, and the run's outcome right before the hand-off, on every
// road. Writing allocates nothing, so that a run out of memory still writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fileutil/whole_file.h"
#include "package/device_reader_guard.h"

namespace qv::upgrader {

enum class Outcome {
  kStarted,          // the validator is about to run (the record until it ends)
  kInstalled,        // the validator exited 0
  kValidatorFailed,  // it ran and exited otherwise, or passed the time limit
  kInstallFailed,    // the install check refused
  kExtractFailed,    // extraction or the fit check failed
  kRefused,          // the package failed verification
  kNoPackage,        // discovery found none
  kRamdiskRefused,   // the RAM disk was not the program's to use
  kNoSpace,          // the space stage fell short
  kStopped,          // out of memory or another stop
};

// The record's word for `outcome`, e.g. "validator-failed".
const char* OutcomeWord(Outcome outcome);

// What the run learnt of its package, for the record and the validator's
// environment; each part is set once the run got that far.
struct PackageFacts {
  char package[32] = "";  // the path as discovery made it; "" before
  bool sizeKnown = false;
  uint64_t size = 0;  // stat of the package's entry when the package stage began
  bool headersKnown = false;
  unsigned char headersMd5[16] = {};
  bool verified = false;  // a signature block verified
  upgradeFile::VerifiedPackage signature{};
  bool validatorExited = false;
  int validatorStatus = 0;
};

// `size` bytes as lower-case hex into `out`, which holds 2 * size + 1.
void HexText(const unsigned char* bytes, std::size_t size, char* out);

// The record's text into `out` (at most `capacity` bytes, no terminator);
// returns its length. `signingFields` adds the signing build's four lines.
// A text that would not fit is cut at `capacity`.
std::size_t FormatOutcomeRecord(Outcome outcome, const char* message, const PackageFacts& facts,
                                bool signingFields, uint32_t attempt, char* out,
                                std::size_t capacity);

// The fields of an earlier record that decide its successor's attempt, as
// the file holds them (escaped).
struct PreviousRecord {
  std::string outcome;
  std::string package;
  std::string size;
  std::string headersMd5;
  uint32_t attempt = 0;
};

// True when `text` is a record: lines "key=value\n" with keys of lower-case
// letters, digits and '_', each key once, with outcome, package, size,
// headers_md5 and an attempt of 1 to 4294967295 in decimal without leading
// zeros among them.
bool ParseOutcomeRecord(const std::string& text, PreviousRecord& record);

class OutcomeRecord {
 public:
  // The longest record written and read.
  static constexpr std::size_t kMaxBytes = 4096;

  // `path` empty: no record; nothing is read or written.
  OutcomeRecord(const std::string& path, bool signingFields);
  OutcomeRecord(const OutcomeRecord&) = delete;
  OutcomeRecord& operator=(const OutcomeRecord&) = delete;

  bool Enabled() const { return enabled; }
  const std::string& Path() const { return file.Path(); }

  // Reads the previous record, at the start of the run (O_NOFOLLOW, a
  // regular file of at most kMaxBytes, in a directory of the program's
  // own). One that cannot be read or is malformed counts as none.
  void ReadPrevious();

  // Writes the record; logs "Unable to write the outcome record <path>:
  // <reason>" when that fails. Allocates nothing.
  void Write(Outcome outcome, const char* message, const PackageFacts& facts);

  // The attempt the record of `facts` counts: 1, or the previous record's
  // attempt + 1 when it names the same package, size and headers_md5 and
  // its outcome is not "installed".
  uint32_t Attempt(const PackageFacts& facts) const;

 private:
  bool enabled;
  bool signingFields;
  utils::WholeFile file;
  bool havePrevious = false;
  PreviousRecord previous;
  char text[kMaxBytes];
};

}  // namespace qv::upgrader
