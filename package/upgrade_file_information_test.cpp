/*
 * Checks how the outer and the inner 128-byte headers are decoded, on headers built in memory with
 * no package file involved. The tests start from a zero header that carries its identity bytes,
 * write the fields they need at fixed offsets and hand the bytes to ParseHeader. An outer header
 * needs its digest set again after an edit, or it is refused; the inner decoder leaves the digest
 * to ValidateMD5Hash, so inner headers can go without a right one. The failure tests also pin what
 * an object still holds after a refused call.
 */
#include "package/upgrade_file_information.h"

#include <gtest/gtest.h>

#include <string>

#include "package/inner_file.h"
#include "package/inner_file_information.h"
#include "testsupport/package_bytes.h"

namespace {

using qv::testsupport::FixOuterDigest;
using qv::testsupport::IncrementByte;
using qv::testsupport::ReferenceMd5;
using qv::upgradeFile::HeaderFault;
using qv::upgradeFile::InnerFile;
using qv::upgradeFile::InnerFileInformation;
using qv::upgradeFile::UpgradeFileInformation;

// The pointer borrows the string's storage, so the string has to live through the call. A
// temporary passed straight into a ParseHeader call does, since it lasts to the end of the full
// expression.
const unsigned char* Bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Outer header spelled out here: identity, every other byte zero, digest
// from OpenSSL.
std::string ZeroOuterHeader() {
  std::string header(128, '\0');
  const char identity[] = "\x55\xDE\xAD\xBE\xEF\x55";
  // The array has a seventh element, the terminating null; the count of 6 keeps it out of the
  // header.
  header.replace(0, 6, identity, 6);
  FixOuterDigest(header);
  return header;
}

std::string ZeroInnerHeader() {
  std::string header(128, '\0');
  // No digest is written: InnerFileInformation accepts the header on length and identity alone.
  header.replace(0, 4, "\xF1\xE2\xD3\xC4", 4);
  return header;
}

TEST(UpgradeFileInformationTest, ZeroHeaderIsAcceptedWithFullWidthTexts) {
  const std::string header = ZeroOuterHeader();
  UpgradeFileInformation information;
  EXPECT_FALSE(information.Parsed());
  ASSERT_TRUE(information.ParseHeader(Bytes(header), 128)) << information.ErrorMessage();
  EXPECT_TRUE(information.Parsed());
  EXPECT_EQ(information.FileSize(), 0u);
  EXPECT_EQ(information.HeaderSize(), 128u);
  // Texts keep their full field width, nulls included, so an all-zero field gives 32 nulls and not
  // an empty string.
  EXPECT_EQ(information.TextA(), std::string(32, '\0'));
  EXPECT_EQ(information.TextB(), std::string(16, '\0'));
  EXPECT_EQ(information.TextC(), std::string(8, '\0'));
  EXPECT_EQ(information.TextD(), std::string(8, '\0'));
  EXPECT_EQ(information.TextE(), std::string(8, '\0'));
  EXPECT_EQ(information.ErrorMessage(), "");
  EXPECT_EQ(information.Fault(), HeaderFault::kNone);
}

TEST(UpgradeFileInformationTest, DecodesEveryFieldBigEndianAndTextsWhole) {
  std::string header = ZeroOuterHeader();
  header.replace(6, 2, "\x01\x02", 2);
  header.replace(8, 3, "abc");
  header.replace(40, 16, "0123456789ABCDEF");
  header.replace(56, 2, "cc");
  header.replace(64, 4, "\x11\x22\x33\x44", 4);
  header.replace(68, 8, "dddddddd");
  header.replace(76, 1, "e");
  header.replace(84, 4, "\xFF\xFE\xFD\xFC", 4);
  // The explicit count matters here: without it the literal would end at its first null, and
  // replace would cut four bytes out of the header.
  header.replace(88, 4, "\x00\x00\x01\x00", 4);
  header.replace(92, 20, std::string(20, '\x7F'));  // reserved: covered, not decoded
  FixOuterDigest(header);

  UpgradeFileInformation information;
  ASSERT_TRUE(information.ParseHeader(Bytes(header), 128)) << information.ErrorMessage();
  // 0x0102 is 1 * 256 + 2 = 258; read little-endian it would be 513.
  EXPECT_EQ(information.ShortNumber(), 258u);
  EXPECT_EQ(information.TextA(), "abc" + std::string(29, '\0'));
  EXPECT_EQ(information.TextA().size(), 32u);
  EXPECT_EQ(information.TextB(), "0123456789ABCDEF");
  EXPECT_EQ(information.TextC(), "cc" + std::string(6, '\0'));
  EXPECT_EQ(information.NumberA(), 0x11223344u);
  EXPECT_EQ(information.TextD(), "dddddddd");
  EXPECT_EQ(information.TextE(), "e" + std::string(7, '\0'));
  EXPECT_EQ(information.NumberB(), 0xFFFEFDFCu);
  EXPECT_EQ(information.FileSize(), 256u);
  // The digest covers bytes 0 to 111, which takes in the reserved bytes but not the stored digest
  // at 112.
  const auto digest = ReferenceMd5(header.substr(0, 112));
  EXPECT_EQ(information.Digest(), digest);
}

TEST(UpgradeFileInformationTest, BufferLength) {
  const std::string header = ZeroOuterHeader() + std::string(50, '\xAA');
  UpgradeFileInformation shortBuffer;
  // The memory behind the pointer holds 178 bytes, so only the length argument makes this buffer
  // short; 127 is the largest length refused.
  EXPECT_FALSE(shortBuffer.ParseHeader(Bytes(header), 127));
  EXPECT_EQ(shortBuffer.ErrorMessage(), "Buffer is smaller than header size");
  EXPECT_EQ(shortBuffer.Fault(), HeaderFault::kShortBuffer);
  EXPECT_FALSE(shortBuffer.Parsed());

  UpgradeFileInformation longBuffer;
  EXPECT_TRUE(longBuffer.ParseHeader(Bytes(header), static_cast<unsigned>(header.size())));
}

// Every byte of the header is either identity or under the digest (the stored
// digest itself included), so any change is refused.
TEST(UpgradeFileInformationTest, ChangeToAnyByteIsRefused) {
  for (std::size_t offset = 0; offset < 128; ++offset) {
    std::string header = ZeroOuterHeader();
    // A size of 7 sets a decoded header apart from the default 0. The digest is set after it and
    // before the damage, so the changed byte is the only fault.
    header.replace(88, 4, "\x00\x00\x00\x07", 4);
    FixOuterDigest(header);
    IncrementByte(header, offset);
    UpgradeFileInformation information;
    EXPECT_FALSE(information.ParseHeader(Bytes(header), 128)) << "byte " << offset;
    EXPECT_FALSE(information.Parsed()) << "byte " << offset;
    if (offset < 6) {
      EXPECT_EQ(information.ErrorMessage(), "Header identity failed") << "byte " << offset;
      EXPECT_EQ(information.Fault(), HeaderFault::kIdentity) << "byte " << offset;
      EXPECT_EQ(information.FileSize(), 0u) << "nothing decoded, byte " << offset;
    } else {
      EXPECT_EQ(information.ErrorMessage(), "Header MD5 check failed") << "byte " << offset;
      EXPECT_EQ(information.Fault(), HeaderFault::kDigest) << "byte " << offset;
      // The fields keep what was decoded before the digest test.
      const unsigned expectedSize =
          offset >= 88 && offset < 92 ? 7u + (1u << (8 * (91 - offset))) : 7u;
      // Size bytes 88 to 91 are big-endian: one more in byte 88 adds 1 << 24, giving 16777223, and
      // one more in byte 91 gives 8.
      EXPECT_EQ(information.FileSize(), expectedSize) << "byte " << offset;
    }
  }
}

TEST(UpgradeFileInformationTest, ParsedStaysTrueAfterALaterFailure) {
  const std::string good = ZeroOuterHeader();
  std::string bad = good;
  // Byte 100 is reserved: the identity still holds, so the failure comes from the digest.
  IncrementByte(bad, 100);
  UpgradeFileInformation information;
  ASSERT_TRUE(information.ParseHeader(Bytes(good), 128));
  EXPECT_FALSE(information.ParseHeader(Bytes(bad), 128));
  // Parsed() tells that some call succeeded, not that the last one did; for that, go by the return
  // value of ParseHeader.
  EXPECT_TRUE(information.Parsed());
  EXPECT_EQ(information.ErrorMessage(), "Header MD5 check failed");
  // A later success clears neither the message nor the fault.
  EXPECT_TRUE(information.ParseHeader(Bytes(good), 128));
  EXPECT_EQ(information.ErrorMessage(), "Header MD5 check failed");
  EXPECT_EQ(information.Fault(), HeaderFault::kDigest);
}

TEST(UpgradeFileInformationTest, HeadersAreNotTakenForEachOther) {
  UpgradeFileInformation outer;
  EXPECT_FALSE(outer.ParseHeader(Bytes(ZeroInnerHeader()), 128));
  EXPECT_EQ(outer.ErrorMessage(), "Header identity failed");

  InnerFileInformation inner;
  EXPECT_FALSE(inner.ParseHeader(Bytes(ZeroOuterHeader()), 128));
  EXPECT_EQ(inner.ErrorMessage(), "Internal file header identity failed");
}

TEST(InnerFileInformationTest, DecodesFieldsAndLeavesDigestToTheCaller) {
  std::string header = ZeroInnerHeader();
  header.replace(4, 4, "\x00\x00\x00\x2A", 4);
  header.replace(8, 4, "\x80\x00\x00\x01", 4);
  header.replace(12, 4, "\x00\x01\x00\x00", 4);
  header.replace(16, 4, "boot");
  // TextA takes bytes 16 to 47. The filler from 48 on would show up in it if decoding ran past its
  // 32 bytes.
  header.replace(48, 64, std::string(64, '\x33'));
  std::string stored(16, '\0');
  for (int i = 0; i < 16; ++i) stored[static_cast<std::size_t>(i)] = static_cast<char>(0xC0 + i);
  header.replace(112, 16, stored);

  InnerFile innerFile;
  // The stored digest is wrong for this header, but that is not tested here.
  ASSERT_TRUE(innerFile.ParseHeader(Bytes(header), 128)) << innerFile.Information().ErrorMessage();
  const InnerFileInformation& information = innerFile.Information();
  EXPECT_EQ(information.NumberA(), 42u);
  EXPECT_EQ(information.NumberB(), 0x80000001u);
  EXPECT_EQ(innerFile.FileSize(), 65536u);
  EXPECT_EQ(information.TextA(), "boot" + std::string(28, '\0'));

  unsigned char computed[16];
  for (int i = 0; i < 16; ++i) computed[i] = static_cast<unsigned char>(0xC0 + i);
  EXPECT_TRUE(innerFile.ValidateMD5Hash(computed, 16));
  // The array holds only 16 bytes, so a longer length must not make the comparison read further; a
  // shorter one is refused even though the bytes match.
  EXPECT_TRUE(innerFile.ValidateMD5Hash(computed, 20));
  EXPECT_FALSE(innerFile.ValidateMD5Hash(computed, 15));
  // 0xCF becomes 0xCE: the last byte counts in the comparison too.
  computed[15] ^= 1;
  EXPECT_FALSE(innerFile.ValidateMD5Hash(computed, 16));
}

TEST(InnerFileInformationTest, ShortBufferOrWrongIdentityDecodesNothing) {
  std::string header = ZeroInnerHeader();
  // A size other than 0 would show in the last check if a refused header were decoded after all.
  header.replace(12, 4, "\x00\x00\x00\x09", 4);
  InnerFileInformation information;
  EXPECT_FALSE(information.ParseHeader(Bytes(header), 127));
  EXPECT_EQ(information.ErrorMessage(), "Buffer is smaller than header size");
  for (std::size_t offset = 0; offset < 4; ++offset) {
    std::string damaged = header;
    IncrementByte(damaged, offset);
    EXPECT_FALSE(information.ParseHeader(Bytes(damaged), 128)) << "byte " << offset;
    EXPECT_EQ(information.ErrorMessage(), "Internal file header identity failed");
  }
  EXPECT_EQ(information.FileSize(), 0u);
}

}  // namespace
