/*
 * Scales a byte count down by 1024 until it fits a unit, so 1536 becomes "1.5 KiB (1536 bytes)".
 */
#include "sandbox/byte_text.h"

#include <cstdio>

namespace qv::sandbox {

std::string ByteText(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The second condition stops at TiB, so larger counts never index past the units.
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s (%llu bytes)", value, units[unit],
                static_cast<unsigned long long>(bytes));
  return text;
}

}  // namespace qv::sandbox
