/*
 * Checks the digest module against published digests, against a reference implementation and
 * against the fields of its own record. The Md5Of overloads run init, append and finish on a local
 * record in one go; tests that need particular splits or a look inside the record make those calls
 * themselves. Random messages come from fixed seeds, so a failure repeats with the same bytes.
 */
#include "md5/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testsupport/package_bytes.h"

namespace {

using qv::testsupport::Digest;
using qv::testsupport::DigestHex;
using qv::testsupport::ReferenceMd5;

// The size is narrowed to the int that md5_append takes, so it must stay below 2^31; the largest
// message here is 3 MiB + 17 bytes.
Digest Md5Of(const unsigned char* data, std::size_t size) {
  md5_state state;
  md5_init(&state);
  md5_append(&state, data, static_cast<int>(size));
  Digest digest{};
  md5_finish(&state, digest.data());
  return digest;
}

Digest Md5Of(const std::string& text) {
  return Md5Of(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

TEST(Md5Test, Rfc1321TestSuite) {
  struct Case {
    const char* message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DigestHex(Md5Of(c.message)), c.digest) << "message \"" << c.message << "\"";
  }
}

// Random messages of every length up to a few blocks, fed in random pieces
// from an address that is not a multiple of 4, and one byte at a time, agree
// with OpenSSL.
TEST(Md5Test, AgreesWithOpenSslForAnySplitAndAlignment) {
  std::mt19937 random(12345);
  // The spare bytes leave room for the longest message at the largest shift, 400 + 3 bytes.
  std::vector<unsigned char> storage(400 + 8);
  for (std::size_t length = 0; length <= 400; ++length) {
    std::string message(length, '\0');
    for (char& byte : message) byte = static_cast<char>(random() & 0xff);
    const Digest expected = ReferenceMd5(message);

    // Heap storage starts at a multiple of 4, so on a little-endian host shift 0 lets whole blocks
    // be read in place, while shifts 1 to 3 force the copy into an aligned local block.
    for (std::size_t shift = 0; shift < 4; ++shift) {
      unsigned char* data = storage.data() + shift;
      if (length != 0) std::memcpy(data, message.data(), length);
      EXPECT_EQ(Md5Of(data, length), expected) << "length " << length << ", shift " << shift;

      md5_state state;
      md5_init(&state);
      std::size_t done = 0;
      while (done < length) {
        // A piece may be 0 bytes, which md5_append ignores; the loop then draws again. Pieces
        // reach 149 bytes, so one call can complete a buffered block, fold whole ones and keep a
        // rest: at offset 60, 149 bytes fill 4, fold 128 and keep 17.
        const std::size_t piece = std::min<std::size_t>(length - done, random() % 150);
        md5_append(&state, data + done, static_cast<int>(piece));
        done += piece;
      }
      Digest pieces{};
      md5_finish(&state, pieces.data());
      EXPECT_EQ(pieces, expected) << "random pieces, length " << length << ", shift " << shift;
    }

    // With single bytes every block is gathered in block_buffer, and the loop that folds blocks
    // straight from the caller's data never runs.
    md5_state state;
    md5_init(&state);
    for (std::size_t i = 0; i < length; ++i) {
      md5_append(&state, reinterpret_cast<const unsigned char*>(message.data()) + i, 1);
    }
    Digest bytewise{};
    md5_finish(&state, bytewise.data());
    EXPECT_EQ(bytewise, expected) << "one byte at a time, length " << length;
  }
}

TEST(Md5Test, LargeMessageAgreesWithOpenSsl) {
  // One append folds 49152 whole blocks and leaves 17 bytes for md5_finish to pad.
  std::string message(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (char& byte : message) byte = static_cast<char>(random() & 0xff);
  EXPECT_EQ(Md5Of(message), ReferenceMd5(message));
}

TEST(Md5Test, EmptyOrNegativeLengthChangesNothingAndReadsNothing) {
  md5_state state;
  // md5_init does not set block_buffer, so the fill gives it known bytes for the memcmp below.
  std::memset(&state, 0xA5, sizeof state);
  md5_init(&state);
  md5_state before;
  std::memcpy(&before, &state, sizeof state);

  md5_append(&state, nullptr, 0);
  md5_append(&state, nullptr, -1);
  // This is the smallest int, written as a difference because 2147483648 does not fit in an int.
  md5_append(&state, nullptr, -2147483647 - 1);
  EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0);

  Digest digest{};
  md5_finish(&state, digest.data());
  EXPECT_EQ(DigestHex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5Test, InitLeavesBlockBufferAlone) {
  md5_state state;
  std::memset(state.block_buffer, 0x5A, sizeof state.block_buffer);
  md5_init(&state);
  EXPECT_EQ(state.bit_count[0], 0u);
  EXPECT_EQ(state.bit_count[1], 0u);
  for (unsigned char byte : state.block_buffer) EXPECT_EQ(byte, 0x5A);
}

// The bit count after md5_finish shows how much padding was appended.
TEST(Md5Test, PaddingBoundaries) {
  struct Case {
    std::size_t length;
    uint32_t bitsAfterFinish;  // (message + padding + 8 length bytes) * 8
  };
  // Padding takes 1 to 64 bytes and brings the length to 56 modulo 64, before the 8 length bytes.
  // A length of 55 needs one byte: 55 + 1 + 8 = 64. A length of 56 needs a full 64: 56 + 64 + 8 =
  // 128.
  const Case cases[] = {
      {0, 64 * 8},   {55, 64 * 8},   {56, 128 * 8},  {63, 128 * 8},
      {64, 128 * 8}, {119, 128 * 8}, {120, 192 * 8},
  };
  for (const Case& c : cases) {
    const std::string message(c.length, 'x');
    md5_state state;
    md5_init(&state);
    md5_append(&state, reinterpret_cast<const unsigned char*>(message.data()),
               static_cast<int>(message.size()));
    Digest digest{};
    md5_finish(&state, digest.data());
    EXPECT_EQ(digest, ReferenceMd5(message)) << "length " << c.length;
    // md5_finish sends the padding and the length through md5_append, which counts them like
    // message bytes.
    EXPECT_EQ(state.bit_count[0], c.bitsAfterFinish) << "length " << c.length;
    EXPECT_EQ(state.bit_count[1], 0u) << "length " << c.length;
  }
}

TEST(Md5Test, HundredTwelveBytesFoldOneBlockAndKeepFortyEight) {
  unsigned char message[112];
  // The factor 7 is odd, so all 112 values differ modulo 256 and bytes kept from a wrong offset
  // would not match.
  for (int i = 0; i < 112; ++i) message[i] = static_cast<unsigned char>(i * 7 + 1);
  md5_state state;
  md5_init(&state);
  md5_append(&state, message, 112);
  EXPECT_EQ(state.bit_count[0], 112u * 8);
  EXPECT_EQ(std::memcmp(state.block_buffer, message + 64, 48), 0);

  // Exactly the first block has been folded: the chaining value is that of
  // a record given those 64 bytes alone, and differs from the initial one.
  md5_state oneBlock;
  md5_init(&oneBlock);
  md5_append(&oneBlock, message, 64);
  EXPECT_NE(oneBlock.chaining_value[0], 0x67452301u);
  EXPECT_EQ(std::memcmp(state.chaining_value, oneBlock.chaining_value, sizeof state.chaining_value),
            0);
}

TEST(Md5Test, BitCountCarriesIntoHighWord) {
  md5_state state;
  md5_init(&state);
  // Pretend 2^29 - 1 bytes have been appended: offset 63 in block_buffer.
  state.bit_count[0] = 0xFFFFFFF8u;
  // Starting from a nonzero high word shows that the carry is added to it and does not replace it.
  state.bit_count[1] = 5;
  const unsigned char two[2] = {1, 2};
  md5_append(&state, two, 2);
  // 0xFFFFFFF8 + 16 wraps to 8, which is less than the 16 just added, so the high word goes from 5
  // to 6.
  EXPECT_EQ(state.bit_count[0], 8u);
  EXPECT_EQ(state.bit_count[1], 6u);
  // The first byte completed the block; the second starts the next one.
  EXPECT_EQ(state.block_buffer[63], 1);
  EXPECT_EQ(state.block_buffer[0], 2);
}

}  // namespace
