// What info and verify tell about a package in JSON: one shape for both,
// the same names for the same data.
//
// Text fields are given twice: "textA" without its NUL padding (invalid
// UTF-8 shown with U+FFFD), and "textAHex", the field's exact bytes in hex.
// Each inner file has its "use", its header-and-payload "digest" as stored,
// and "payloadMd5" and "payloadSha256", the digests of the payload alone (as
// md5sum and sha256sum give them for the file that went in).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/upgrade_file.h"
#include "tools/upgrade_package/signature_report.h"

namespace qv::tools {

struct PayloadDigest {
  std::string md5;     // 32 hex digits
  std::string sha256;  // 64 hex digits
};

// The digests of each payload the reader accepted, read from its package.
// False with `error` set when the package cannot be read.
bool ComputePayloadDigests(const qv::upgradeFile::UpgradeFile& reader,
                           std::vector<PayloadDigest>& digests, std::string& error);

// The text field without its trailing NUL bytes.
std::string WithoutPadding(const std::string& bytes);

// The bytes after the package's end (0 when the file cannot be measured).
uint64_t TrailingBytes(const qv::upgradeFile::UpgradeFile& reader);

// The signature block as an object, or null when none follows the package.
nlohmann::ordered_json SignatureJson(const SignatureView& view);

// The package's object: "package", "valid", "error" (null or the format
// failure), "length" and "trailingBytes" (valid packages), the outer fields
// (when decoded), "innerFiles" and "signature". `digests` may be shorter
// than the inner files (then the digests are null).
nlohmann::ordered_json PackageJson(const qv::upgradeFile::UpgradeFile& reader, bool valid,
                                   const std::string& failure, const SignatureView& view,
                                   const std::vector<PayloadDigest>& digests);

// One JSON Lines record: the document on one line.
std::string JsonLine(const nlohmann::ordered_json& document);

}  // namespace qv::tools
