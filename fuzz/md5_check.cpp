// Our MD5 against OpenSSL's over arbitrary data, appended in pieces whose
// sizes and memory alignment come from the input too.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/reference_md5.h"
#include "md5/md5.h"

namespace qv::fuzz {

void CheckMd5(const uint8_t* data, std::size_t size) {
  if (size < 2) return;
  // The first byte picks the alignment of the message in memory, the second
  // seeds the piece sizes; the rest is the message.
  const std::size_t misalign = data[0] & 7u;
  unsigned seed = data[1];
  const std::size_t length = size - 2;

  std::vector<unsigned char> storage(length + misalign + 1);
  unsigned char* message = storage.data() + misalign;
  if (length != 0) std::memcpy(message, data + 2, length);

  md5_state state;
  md5_init(&state);
  std::size_t done = 0;
  while (done < length) {
    seed = seed * 1103515245u + 12345u;
    // Pieces of 0 to 200 bytes cross the 64-byte block boundaries every way.
    std::size_t piece = (seed >> 16) % 201;
    if (piece > length - done) piece = length - done;
    md5_append(&state, message + done, static_cast<int>(piece));
    done += piece;
  }
  md5_append(&state, nullptr, 0);
  unsigned char ours[16];
  md5_finish(&state, ours);

  unsigned char reference[16];
  ReferenceMd5(message, length, nullptr, 0, reference);
  QV_FUZZ_CHECK(std::memcmp(ours, reference, 16) == 0);
}

}  // namespace qv::fuzz
