#include "md5/md5.h"

#include <cstring>

void md5_init(md5_state* state) {
  state->bit_count[0] = 0;
  state->bit_count[1] = 0;
  state->chaining_value[0] = 0x67452301;
  state->chaining_value[1] = 0xefcdab89;
  state->chaining_value[2] = 0x98badcfe;
  state->chaining_value[3] = 0x10325476;
}

void md5_append(md5_state*, const unsigned char*, int) {}

void md5_finish(md5_state*, unsigned char digest[16]) { std::memset(digest, 0, 16); }
