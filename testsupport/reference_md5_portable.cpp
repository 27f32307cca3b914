// ReferenceMd5 in cross builds, where no OpenSSL for the target is at hand.
//
// A deliberately different MD5 from the project's md5/: it pads the whole
// message in memory first and then runs the RFC 1321 rounds from the
// published tables over it, one block after the other, with no incremental
// state, no in-place reads and no byte-order tricks. The host build checks
// the project's MD5 against OpenSSL; in a cross build this stand-in checks it
// on the target's own arithmetic and byte order.
#include <cstdint>

#include "testsupport/package_bytes.h"

namespace qv::testsupport {

namespace {

// RFC 1321, 3.4: the additive constants T[1..64] and the rotation amounts.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr unsigned kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t RotateLeft(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Digest ReferenceMd5(const std::string& bytes) {
  std::string message = bytes;
  const uint64_t bitLength = static_cast<uint64_t>(bytes.size()) * 8;
  message += static_cast<char>(0x80);
  while (message.size() % 64 != 56) message += '\0';
  for (unsigned i = 0; i < 8; ++i) message += static_cast<char>((bitLength >> (8 * i)) & 0xff);

  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (std::size_t block = 0; block < message.size(); block += 64) {
    uint32_t x[16];
    for (unsigned j = 0; j < 16; ++j) {
      x[j] = 0;
      for (unsigned k = 0; k < 4; ++k) {
        x[j] |= static_cast<uint32_t>(static_cast<unsigned char>(message[block + 4 * j + k]))
                << (8 * k);
      }
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
      const unsigned round = i / 16;
      uint32_t f = 0;
      unsigned word = 0;
      switch (round) {
        case 0:
          f = (b & c) | (~b & d);
          word = i;
          break;
        case 1:
          f = (b & d) | (c & ~d);
          word = (5 * i + 1) % 16;
          break;
        case 2:
          f = b ^ c ^ d;
          word = (3 * i + 5) % 16;
          break;
        default:
          f = c ^ (b | ~d);
          word = (7 * i) % 16;
          break;
      }
      const uint32_t rotated = b + RotateLeft(a + f + x[word] + kT[i], kShift[round][i % 4]);
      a = d;
      d = c;
      c = b;
      b = rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }

  Digest digest{};
  for (unsigned i = 0; i < 16; ++i)
    digest[i] = static_cast<unsigned char>(state[i / 4] >> (8 * (i % 4)));
  return digest;
}

}  // namespace qv::testsupport
