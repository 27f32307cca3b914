/*
 * Prints the place and condition, flushes, then aborts, so control never returns.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_checks.h"

namespace qv::fuzz {

void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv::fuzz
