// What the reader tells as it goes: its progress lines and how far it has
// read. A reader given no events writes the lines to standard output, each
// flushed, as the device logs them; the packaging tool shows, hides or
// redirects them and draws its progress bar from the bytes consumed.
#pragma once

#include <cstdint>

namespace qv::upgradeFile {

// Writes `line` and a newline to standard output and flushes it.
void WriteLineToStandardOutput(const char* line);

class ReaderEvents {
 public:
  // One progress line, without its newline: "Upgrade file size...",
  // "Read ... bytes: Total ...", "Bytes to read ...", "Bytes to extract
  // ...", and a signing build's "Signature verified: ...". By default it
  // goes to standard output.
  virtual void Line(const char* line) { WriteLineToStandardOutput(line); }

  // The walk has consumed `bytes` of the package from its start; extraction
  // has copied `bytes` of the payload.
  virtual void BytesConsumed(uint64_t /*bytes*/) {}

 protected:
  // Never destroyed through this class: the reader does not own its events.
  ~ReaderEvents() = default;
};

// Tells `events`, or standard output when there are none.
inline void TellLine(ReaderEvents* events, const char* line) {
  if (events != nullptr) {
    events->Line(line);
  } else {
    WriteLineToStandardOutput(line);
  }
}
inline void TellConsumed(ReaderEvents* events, uint64_t bytes) {
  if (events != nullptr) events->BytesConsumed(bytes);
}

}  // namespace qv::upgradeFile
