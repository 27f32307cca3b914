/*
 * Writes each reader line to standard error when showing is on.
 */
#include "tools/common/reader_output.h"

#include <cstdio>

namespace qv::tools {

void ReaderOutput::Line(const char* line) {
  if (!show) return;
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
}

}  // namespace qv::tools
