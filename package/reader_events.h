// What the reader tells as it goes: its progress lines and how far it has
// read. The default writes the lines to standard output, each flushed, as
// the device logs them; the packaging tool shows, hides or redirects them
// and draws its progress bar from the bytes consumed.
#pragma once

#include <cstdint>

namespace qv::upgradeFile {

class ReaderEvents {
 public:
  virtual ~ReaderEvents() = default;

  // One progress line, without its newline: "Upgrade file size...",
  // "Read ... bytes: Total ...", "Bytes to read ...", "Bytes to extract
  // ...", and a signing build's "Signature verified: ...".
  virtual void Line(const char* line);

  // The walk has consumed `bytes` of the package from its start; extraction
  // has copied `bytes` of the payload.
  virtual void BytesConsumed(uint64_t /*bytes*/) {}
};

// The default events, shared by every reader that is given no other.
ReaderEvents& StandardOutputEvents();

}  // namespace qv::upgradeFile
