// The MD5 message digest (RFC 1321) with an incremental interface.
//
// The caller owns the state record and drives it: md5_init once, md5_append
// any number of times with pieces of any size, md5_finish once. The digest
// depends only on the concatenation of the appended bytes. The module keeps
// no state of its own and allocates nothing, so separate records may be used
// from separate threads.
#pragma once

#include <cstdint>

struct md5_state {
  uint32_t bit_count[2];           // message length in bits, modulo 2^64, low word first
  uint32_t chaining_value[4];      // A, B, C, D
  unsigned char block_buffer[64];  // the not yet complete block
};

// Starts a new message: clears the bit count and loads the initial chaining
// values. block_buffer is left as it is.
void md5_init(md5_state* state);

// Appends `length` bytes from `data`. A length of 0 or less changes nothing
// and reads nothing, so `data` may then be null.
void md5_append(md5_state* state, const unsigned char* data, int length);

// Pads the message, appends its length and writes the 16-byte digest. The
// record is left in its final condition; a new message needs md5_init.
void md5_finish(md5_state* state, unsigned char digest[16]);
