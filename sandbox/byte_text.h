// Byte counts written for people: "25.0 MiB (26214400 bytes)".
#pragma once

#include <cstdint>
#include <string>

namespace qv::sandbox {

// Below 1 KiB just "N bytes"; otherwise the largest binary unit with one
// decimal, followed by the exact count in parentheses.
std::string ByteText(uint64_t bytes);

}  // namespace qv::sandbox
