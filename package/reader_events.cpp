/*
 * Flushes after each line, so progress appears at once even when stdout is buffered.
 */
#include "package/reader_events.h"

#include <cstdio>

namespace qv::upgradeFile {

void WriteLineToStandardOutput(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace qv::upgradeFile
