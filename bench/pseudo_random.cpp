/*
 * Takes the low byte of each xorshift32 step; a zero state would stay zero and yield only zero
 * bytes.
 */
#include "bench/pseudo_random.h"

namespace qv::bench {

std::string PseudoRandomBytes(std::size_t size, uint32_t& state) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xff);
  }
  return bytes;
}

}  // namespace qv::bench
