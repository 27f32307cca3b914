// How upgrade-package shows the header fields of a package.
//
// Text fields are fixed-width byte strings, usually a short text padded with
// NUL bytes, but any byte may occur. For people they are shown quoted, the
// trailing NUL padding counted instead of spelled out:
//
//   "1.2.3" +27 NUL      five text bytes, then 27 NUL bytes (width 32)
//   "" +8 NUL            an empty field of width 8
//   "a\x00b\"" +4 NUL    a NUL inside the text, a double quote, then padding
//
// Inside the quotes, bytes 0x20 to 0x7E stand for themselves except '"' and
// '\', which are written \" and \\; every other byte is \xHH (always two
// lower-case hex digits). The quoted part ends at the last byte that is not
// NUL, so the form is unambiguous and gives back the exact bytes.
//
// For JSON every byte b becomes the Unicode code point U+00bb (the Latin-1
// mapping), so the string has exactly the field's width in characters and
// `s.encode("latin-1")` in Python gives back the exact bytes; NUL is written
// \u0000 by the JSON library.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qv::tools {

// The quoted form for people, as above.
std::string DescribeTextField(const std::string& bytes);

// The field as a UTF-8 string of the code points U+0000 to U+00FF, one per byte.
std::string TextFieldToUtf8(const std::string& bytes);

// A byte count in KiB and MiB as well: "2500 bytes (2.4 KiB, 0.00 MiB)".
std::string SizeWithUnits(uint64_t bytes);

// 32 lower-case hex digits (MD5), or 64 (SHA-256).
std::string DigestToHex(const std::array<unsigned char, 16>& digest);
std::string DigestToHex(const std::array<unsigned char, 32>& digest);

}  // namespace qv::tools
