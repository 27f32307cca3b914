// Where the package reader's progress lines go while upgrade-package uses it.
//
// The reader tells its progress ("Upgrade file size...", "Read ... bytes")
// as the device logs it. The tool's own output is cleaner without it, and
// must stay parseable with --json, so the lines are dropped, or written to
// standard error when the user asked to see them. The bytes the reader has
// consumed are kept for the progress bar (progress_line.h), which samples
// them from its own thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "package/reader_events.h"

namespace qv::tools {

class ReaderOutput final : public qv::upgradeFile::ReaderEvents {
 public:
  // `toStandardError` false: drop the lines; true: show them on stderr.
  explicit ReaderOutput(bool toStandardError) : show(toStandardError) {}

  void Line(const char* line) override;
  void BytesConsumed(uint64_t bytes) override { consumed = bytes; }

  uint64_t Consumed() const { return consumed; }

 private:
  const bool show;
  std::atomic<uint64_t> consumed{0};
};

}  // namespace qv::tools
