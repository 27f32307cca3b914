/*
 * Pins the exact text that the field formatters give, mostly at the edges of their ranges.
 */
#include "tools/upgrade_package/field_format.h"

#include <gtest/gtest.h>

namespace qv::tools {
namespace {

TEST(DescribeTextFieldTest, QuotesTextAndCountsTrailingPadding) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    const char* expected;
  };
  // Inputs with an inner NUL need the s suffix, because a plain literal would end at it. The rows
  // cover a field without padding, one of padding only, an empty one, and bytes on both sides of
  // the printable range.
  const Case cases[] = {
      {"1.2.3"s + std::string(27, '\0'), R"("1.2.3" +27 NUL)"},
      {std::string(8, '\0'), R"("" +8 NUL)"},
      {"full8byt", R"("full8byt")"},
      {"a\0b\"\\"s + std::string(3, '\0'), R"("a\x00b\"\\" +3 NUL)"},
      {"\x01\x7f\x80\xff\n"s, R"("\x01\x7f\x80\xff\x0a")"},
      {"tab\there ~"s, R"("tab\x09here ~")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeTextField(c.bytes), c.expected) << c.expected;
}

TEST(TextFieldToUtf8Test, MapsEachByteToTheCodePointOfTheSameValue) {
  using namespace std::string_literals;
  EXPECT_EQ(TextFieldToUtf8("ab\0"s), "ab\0"s);
  // 0x7f is the last byte kept single and 0x80 the first to become two.
  EXPECT_EQ(TextFieldToUtf8("\x7f\x80\xe9\xff"s), "\x7f\xc2\x80\xc3\xa9\xc3\xbf"s);
  EXPECT_EQ(TextFieldToUtf8(""), "");
}

TEST(DigestToHexTest, LowerCaseTwoDigitsPerByte) {
  std::array<unsigned char, 16> digest{};
  digest[0] = 0x0a;
  digest[15] = 0xff;
  EXPECT_EQ(DigestToHex(digest), "0a0000000000000000000000000000ff");
}

}  // namespace
}  // namespace qv::tools
