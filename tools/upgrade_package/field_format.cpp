/*
 * Turns raw header bytes and sizes into text, for people or for JSON. Each function depends on its
 * argument alone, and the digest and text forms share AppendHexByte, so their hex digits look
 * alike.
 */
#include "tools/upgrade_package/field_format.h"

#include <cstdio>

namespace qv::tools {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char byte) {
  // Takes an unsigned byte so that the shift gives 0 to 15, a valid index; 0x0a gives "0a", with
  // its leading zero.
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

}  // namespace

std::string DescribeTextField(const std::string& bytes) {
  // For the bytes a, b, NUL, NUL the last text byte is at index 1, so two bytes are quoted and "
  // +2 NUL" follows.
  const std::size_t lastText = bytes.find_last_not_of('\0');
  const std::size_t textLength = lastText == std::string::npos ? 0 : lastText + 1;
  std::string out = "\"";
  for (std::size_t i = 0; i < textLength; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte <= 0x7E) {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      AppendHexByte(out, byte);
    }
  }
  out += '"';
  const std::size_t padding = bytes.size() - textLength;
  if (padding > 0) out += " +" + std::to_string(padding) + " NUL";
  return out;
}

std::string SizeWithUnits(uint64_t bytes) {
  // Large enough for the greatest uint64_t, whose text takes 55 characters and the closing NUL.
  char units[64];
  std::snprintf(units, sizeof units, " bytes (%.1f KiB, %.2f MiB)",
                static_cast<double>(bytes) / 1024, static_cast<double>(bytes) / (1024 * 1024));
  return std::to_string(bytes) + units;
}

std::string TextFieldToUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else {
      // The top two bits go into the lead byte and the low six into the next: 0xE9 becomes 0xC3
      // 0xA9.
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

std::string DigestToHex(const std::array<unsigned char, 16>& digest) {
  std::string out;
  for (unsigned char byte : digest) AppendHexByte(out, byte);
  return out;
}

std::string DigestToHex(const std::array<unsigned char, 32>& digest) {
  std::string out;
  for (unsigned char byte : digest) AppendHexByte(out, byte);
  return out;
}

}  // namespace qv::tools
