/*
 * Recomputes the outer digest, then steps from one inner header to the next, stopping at the first
 * incomplete one.
 */
#include "fuzz/digest_repair.h"

#include "fuzz/reference_md5.h"

namespace qv::fuzz {

void RepairDigests(uint8_t* data, std::size_t size) {
  if (size < 128) return;
  ReferenceMd5(data, 112, nullptr, 0, data + 112);
  std::size_t header = 128;
  while (header + 128 <= size) {
    // Big-endian size: bytes 0, 0, 1, 4 mean 260, so the next header starts 388 bytes on.
    const uint64_t payloadSize = (uint64_t{data[header + 12]} << 24) |
                                 (uint64_t{data[header + 13]} << 16) |
                                 (uint64_t{data[header + 14]} << 8) | uint64_t{data[header + 15]};
    if (header + 128 + payloadSize > size) return;
    ReferenceMd5(data + header, 112, data + header + 128, static_cast<std::size_t>(payloadSize),
                 data + header + 112);
    header += 128 + static_cast<std::size_t>(payloadSize);
  }
}

}  // namespace qv::fuzz
