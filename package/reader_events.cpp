#include "package/reader_events.h"

#include <cstdio>

namespace qv::upgradeFile {

void ReaderEvents::Line(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

ReaderEvents& StandardOutputEvents() {
  static ReaderEvents standardOutput;
  return standardOutput;
}

}  // namespace qv::upgradeFile
