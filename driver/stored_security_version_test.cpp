/*
 * Runs the parser over accepted and refused inputs: both sides of the upper limit (4294967295 and
 * 4294967296), leading zeros, stray characters, and missing or doubled line ends.
 */
#include "driver/stored_security_version.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::upgrader {
namespace {

TEST(StoredSecurityVersionTest, OnlyADecimalNumberAndOneLineEndIsAValue) {
  const struct {
    std::string bytes;
    bool valid;
    uint32_t value;
  } cases[] = {
      {"0\n", true, 0},
      {"7\n", true, 7},
      {"4294967295\n", true, 4294967295u},
      {"4294967296\n", false, 0},
      {"99999999999\n", false, 0},
      {"07\n", false, 0},
      {"00\n", false, 0},
      {"7", false, 0},
      {"\n", false, 0},
      {"", false, 0},
      {"7\n\n", false, 0},
      {" 7\n", false, 0},
      {"7 \n", false, 0},
      {"+7\n", false, 0},
      {"-1\n", false, 0},
      {"7\r\n", false, 0},
      {std::string("7\0\n", 3), false, 0},
  };
  for (const auto& c : cases) {
    // A starting value that no case expects from the parser, so that a refused input is seen to
    // leave the output untouched.
    uint32_t value = 12345;
    EXPECT_EQ(ParseStoredSecurityVersion(c.bytes.data(), c.bytes.size(), value), c.valid)
        << testing::PrintToString(c.bytes);
    EXPECT_EQ(value, c.valid ? c.value : 12345u) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace qv::upgrader
