// JSON output of upgrade-package that never fails on odd bytes.
//
// Paths are bytes, and the JSON library refuses to write a string that is
// not UTF-8. A path that is valid UTF-8 is written as it is; any other is
// written with U+FFFD for the bad bytes, for people, and once more under
// "<key>Latin1" as one code point per byte (U+0000 to U+00FF), for the exact
// bytes, as the text fields are.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qv::tools {

bool IsUtf8(const std::string& bytes);

// Sets document[key] (and document[key + "Latin1"] when needed) to `path`.
void PutPath(nlohmann::ordered_json& document, const std::string& key, const std::string& path);

}  // namespace qv::tools
