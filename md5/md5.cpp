#include "md5/md5.h"

#include <cstring>

namespace {

// Value 1: its first byte in memory tells the host's byte order.
const int w = 1;

const unsigned char pad[64] = {0x80};

bool HostIsLittleEndian() { return *reinterpret_cast<const unsigned char*>(&w) != 0; }

// Native-order load of a word at a 4-byte-aligned address, without aliasing
// concerns. The alignment must be stated: on a core without unaligned loads
// (ARMv5TE) a 4-byte memcpy from an address of unknown alignment becomes a
// call into the C library, which made the digest four times slower there.
// Told, compilers emit one plain load (or a memory operand).
inline uint32_t LoadAligned32(const unsigned char* bytes) {
#if defined(__GNUC__)
  bytes = static_cast<const unsigned char*>(__builtin_assume_aligned(bytes, 4));
#endif
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

inline uint32_t RotateLeft(uint32_t value, unsigned amount) {
  return (value << amount) | (value >> (32 - amount));
}

// The auxiliary functions F and I of RFC 1321; F in its xor/and form,
// which needs one operation less. G and H are folded into their steps below.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Compiler barriers that change no result, only the code generated:
// MD5_FRESH_WORDS hides the word pointer's value between rounds. Each
// message word is used once a round; left alone, compilers load all sixteen
// once and spill most of them, while reading each straight from memory when
// it is used is cheaper.
// MD5_KEEP(x) keeps the compiler from regrouping the sums around x, so the
// word is added to `a` in place (a memory operand on x86) and the constant
// joins the function value in a single addition.
#if defined(__GNUC__)
#define MD5_FRESH_WORDS() __asm__("" : "+r"(words))
#define MD5_KEEP(x) __asm__("" : "+r"(x))
#else
#define MD5_FRESH_WORDS() ((void)0)
#define MD5_KEEP(x) ((void)0)
#endif

// One step: a = b + ((a + fn(b, c, d) + word k + t) <<< s).
#define MD5_STEP(fn, a, b, c, d, k, s, t)  \
  do {                                     \
    MD5_KEEP(a);                           \
    (a) += LoadAligned32(words + 4 * (k)); \
    MD5_KEEP(a);                           \
    (a) += fn((b), (c), (d)) + (t);        \
    (a) = RotateLeft((a), (s)) + (b);      \
  } while (0)

// Second round: G(b, c, d) = (b & d) | (c & ~d), added as its two disjoint
// parts. c & ~d does not wait for the newest value b, so only one AND and
// one addition stand between b and the rotation.
#define MD5_STEP_G(a, b, c, d, k, s, t)    \
  do {                                     \
    MD5_KEEP(a);                           \
    (a) += LoadAligned32(words + 4 * (k)); \
    (a) += (c) & ~(d);                     \
    MD5_KEEP(a);                           \
    (a) += ((b) & (d)) + (t);              \
    (a) = RotateLeft((a), (s)) + (b);      \
  } while (0)

// Third round: H(b, c, d) = b ^ c ^ d, chained from step to step. `h` holds
// c ^ d on entry, and H(b, c, d) ^ d is the next step's c ^ d: two
// operations a step.
#define MD5_STEP_H(a, b, c, d, k, s, t)    \
  do {                                     \
    MD5_KEEP(a);                           \
    (a) += LoadAligned32(words + 4 * (k)); \
    MD5_KEEP(a);                           \
    h ^= (b);                              \
    (a) += h + (t);                        \
    h ^= (d);                              \
    (a) = RotateLeft((a), (s)) + (b);      \
  } while (0)

// Inlined into md5_append's loop, so the chaining value stays in registers
// from one block to the next instead of going through memory each time.
#if defined(__GNUC__)
#define MD5_INLINE inline __attribute__((always_inline))
#else
#define MD5_INLINE inline
#endif

// Folds one 64-byte block into the chaining value.
MD5_INLINE void md5_process(md5_state* state, const unsigned char* block) {
  // The 16 message words are little-endian in the block. `words` points at
  // them in host order, always at a 4-byte-aligned address: the block itself
  // when it can be read in place, otherwise this local copy.
  alignas(4) unsigned char local[64];
  const unsigned char* words;
  if (HostIsLittleEndian()) {
    if ((reinterpret_cast<uintptr_t>(block) & 3) == 0) {
      words = block;
    } else {
      std::memcpy(local, block, sizeof local);
      words = local;
    }
  } else {
    for (int i = 0; i < 16; ++i) {
      const unsigned char* bytes = block + 4 * i;
      const uint32_t word =
          static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
          (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
      std::memcpy(local + 4 * i, &word, sizeof word);
    }
    words = local;
  }

  uint32_t a = state->chaining_value[0];
  uint32_t b = state->chaining_value[1];
  uint32_t c = state->chaining_value[2];
  uint32_t d = state->chaining_value[3];

  MD5_FRESH_WORDS();
  MD5_STEP(F, a, b, c, d, 0, 7, 0xd76aa478);
  MD5_STEP(F, d, a, b, c, 1, 12, 0xe8c7b756);
  MD5_STEP(F, c, d, a, b, 2, 17, 0x242070db);
  MD5_STEP(F, b, c, d, a, 3, 22, 0xc1bdceee);
  MD5_STEP(F, a, b, c, d, 4, 7, 0xf57c0faf);
  MD5_STEP(F, d, a, b, c, 5, 12, 0x4787c62a);
  MD5_STEP(F, c, d, a, b, 6, 17, 0xa8304613);
  MD5_STEP(F, b, c, d, a, 7, 22, 0xfd469501);
  MD5_STEP(F, a, b, c, d, 8, 7, 0x698098d8);
  MD5_STEP(F, d, a, b, c, 9, 12, 0x8b44f7af);
  MD5_STEP(F, c, d, a, b, 10, 17, 0xffff5bb1);
  MD5_STEP(F, b, c, d, a, 11, 22, 0x895cd7be);
  MD5_STEP(F, a, b, c, d, 12, 7, 0x6b901122);
  MD5_STEP(F, d, a, b, c, 13, 12, 0xfd987193);
  MD5_STEP(F, c, d, a, b, 14, 17, 0xa679438e);
  MD5_STEP(F, b, c, d, a, 15, 22, 0x49b40821);

  MD5_FRESH_WORDS();
  MD5_STEP_G(a, b, c, d, 1, 5, 0xf61e2562);
  MD5_STEP_G(d, a, b, c, 6, 9, 0xc040b340);
  MD5_STEP_G(c, d, a, b, 11, 14, 0x265e5a51);
  MD5_STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa);
  MD5_STEP_G(a, b, c, d, 5, 5, 0xd62f105d);
  MD5_STEP_G(d, a, b, c, 10, 9, 0x02441453);
  MD5_STEP_G(c, d, a, b, 15, 14, 0xd8a1e681);
  MD5_STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8);
  MD5_STEP_G(a, b, c, d, 9, 5, 0x21e1cde6);
  MD5_STEP_G(d, a, b, c, 14, 9, 0xc33707d6);
  MD5_STEP_G(c, d, a, b, 3, 14, 0xf4d50d87);
  MD5_STEP_G(b, c, d, a, 8, 20, 0x455a14ed);
  MD5_STEP_G(a, b, c, d, 13, 5, 0xa9e3e905);
  MD5_STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8);
  MD5_STEP_G(c, d, a, b, 7, 14, 0x676f02d9);
  MD5_STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a);

  MD5_FRESH_WORDS();
  uint32_t h = c ^ d;
  MD5_STEP_H(a, b, c, d, 5, 4, 0xfffa3942);
  MD5_STEP_H(d, a, b, c, 8, 11, 0x8771f681);
  MD5_STEP_H(c, d, a, b, 11, 16, 0x6d9d6122);
  MD5_STEP_H(b, c, d, a, 14, 23, 0xfde5380c);
  MD5_STEP_H(a, b, c, d, 1, 4, 0xa4beea44);
  MD5_STEP_H(d, a, b, c, 4, 11, 0x4bdecfa9);
  MD5_STEP_H(c, d, a, b, 7, 16, 0xf6bb4b60);
  MD5_STEP_H(b, c, d, a, 10, 23, 0xbebfbc70);
  MD5_STEP_H(a, b, c, d, 13, 4, 0x289b7ec6);
  MD5_STEP_H(d, a, b, c, 0, 11, 0xeaa127fa);
  MD5_STEP_H(c, d, a, b, 3, 16, 0xd4ef3085);
  MD5_STEP_H(b, c, d, a, 6, 23, 0x04881d05);
  MD5_STEP_H(a, b, c, d, 9, 4, 0xd9d4d039);
  MD5_STEP_H(d, a, b, c, 12, 11, 0xe6db99e5);
  MD5_STEP_H(c, d, a, b, 15, 16, 0x1fa27cf8);
  MD5_STEP_H(b, c, d, a, 2, 23, 0xc4ac5665);

  MD5_FRESH_WORDS();
  MD5_STEP(I, a, b, c, d, 0, 6, 0xf4292244);
  MD5_STEP(I, d, a, b, c, 7, 10, 0x432aff97);
  MD5_STEP(I, c, d, a, b, 14, 15, 0xab9423a7);
  MD5_STEP(I, b, c, d, a, 5, 21, 0xfc93a039);
  MD5_STEP(I, a, b, c, d, 12, 6, 0x655b59c3);
  MD5_STEP(I, d, a, b, c, 3, 10, 0x8f0ccc92);
  MD5_STEP(I, c, d, a, b, 10, 15, 0xffeff47d);
  MD5_STEP(I, b, c, d, a, 1, 21, 0x85845dd1);
  MD5_STEP(I, a, b, c, d, 8, 6, 0x6fa87e4f);
  MD5_STEP(I, d, a, b, c, 15, 10, 0xfe2ce6e0);
  MD5_STEP(I, c, d, a, b, 6, 15, 0xa3014314);
  MD5_STEP(I, b, c, d, a, 13, 21, 0x4e0811a1);
  MD5_STEP(I, a, b, c, d, 4, 6, 0xf7537e82);
  MD5_STEP(I, d, a, b, c, 11, 10, 0xbd3af235);
  MD5_STEP(I, c, d, a, b, 2, 15, 0x2ad7d2bb);
  MD5_STEP(I, b, c, d, a, 9, 21, 0xeb86d391);

  state->chaining_value[0] += a;
  state->chaining_value[1] += b;
  state->chaining_value[2] += c;
  state->chaining_value[3] += d;
}

#undef MD5_STEP
#undef MD5_STEP_H
#undef MD5_STEP_G
#undef MD5_KEEP
#undef MD5_FRESH_WORDS

}  // namespace

void md5_init(md5_state* state) {
  state->bit_count[0] = 0;
  state->bit_count[1] = 0;
  state->chaining_value[0] = 0x67452301;
  state->chaining_value[1] = 0xefcdab89;
  state->chaining_value[2] = 0x98badcfe;
  state->chaining_value[3] = 0x10325476;
}

void md5_append(md5_state* state, const unsigned char* data, int length) {
  if (length <= 0) return;
  const unsigned char* next = data;
  std::size_t left = static_cast<std::size_t>(length);
  const std::size_t offset = (state->bit_count[0] >> 3) & 63;
  const uint32_t addedBits = static_cast<uint32_t>(length) << 3;

  state->bit_count[1] += static_cast<uint32_t>(length) >> 29;
  state->bit_count[0] += addedBits;
  if (state->bit_count[0] < addedBits) state->bit_count[1] += 1;

  if (offset != 0) {
    const std::size_t copied = offset + left > 64 ? 64 - offset : left;
    std::memcpy(state->block_buffer + offset, next, copied);
    if (offset + copied < 64) return;
    next += copied;
    left -= copied;
    md5_process(state, state->block_buffer);
  }
  for (; left >= 64; next += 64, left -= 64) md5_process(state, next);
  if (left != 0) std::memcpy(state->block_buffer, next, left);
}

void md5_finish(md5_state* state, unsigned char digest[16]) {
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) {
    length[i] = static_cast<unsigned char>(state->bit_count[i >> 2] >> ((i & 3) * 8));
  }
  const int padLength = static_cast<int>(((55 - (state->bit_count[0] >> 3)) & 63) + 1);
  md5_append(state, pad, padLength);
  md5_append(state, length, 8);
  for (int i = 0; i < 16; ++i) {
    digest[i] = static_cast<unsigned char>(state->chaining_value[i >> 2] >> ((i & 3) * 8));
  }
}
