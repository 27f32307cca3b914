/*
 * Builds the JSON report of a package and takes the MD5 and SHA-256 of its payloads. The digests
 * are computed first and handed to PackageJson, which pairs them with the inner files by position
 * and adds the object from SignatureJson; JsonLine turns the finished document into text. The
 * reader supplies the decoded fields, while the payload bytes and the file's length come from the
 * file at the reader's path, so that file must not change between the reader's walk and the
 * report.
 */
#include "tools/upgrade_package/package_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "md5/md5.h"
#include "package/sha256.h"
#include "tools/common/device_checks.h"
#include "tools/common/package_check.h"
#include "tools/upgrade_package/field_format.h"
#include "tools/upgrade_package/json_output.h"

namespace qv::tools {

namespace {

using qv::upgradeFile::UpgradeFile;

// Payloads are read in pieces of at most this size, so memory use does not grow with the payload
// and a piece's length fits the int that md5_append takes.
constexpr std::size_t kBufferSize = 64 * 1024;

// Two lowercase digits a byte, high half first: the bytes 0x0A 0xFF give "0aff".
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    // Plain char may be signed: without the cast, 0xFF would be -1 and the shift would give a
    // negative index.
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// For the key "textA", the bytes 'A', 'B' and two NULs give "textA": "AB" and "textAHex":
// "41420000". The hex is taken before trimming, so the padding stays visible there.
void PutText(nlohmann::ordered_json& document, const std::string& key, const std::string& bytes) {
  // The library writes U+FFFD for bytes that are not UTF-8 (JsonLine).
  document[key] = WithoutPadding(bytes);
  document[key + "Hex"] = Hex(bytes);
}

}  // namespace

// A file of 1000 bytes with an accepted length of 900 gives 100. A file shorter than the accepted
// length gives 0, where the unsigned subtraction would wrap to a huge number.
uint64_t TrailingBytes(const UpgradeFile& reader) {
  struct stat status {};
  if (::stat(reader.Path().c_str(), &status) != 0) return 0;
  const auto fileLength = static_cast<uint64_t>(status.st_size);
  const uint64_t packageLength = AcceptedLength(reader);
  return fileLength > packageLength ? fileLength - packageLength : 0;
}

std::string WithoutPadding(const std::string& bytes) {
  // NULs between other characters stay. An empty or all-NUL field has no last character to find
  // and gives an empty string.
  const std::size_t last = bytes.find_last_not_of('\0');
  return bytes.substr(0, last == std::string::npos ? 0 : last + 1);
}

// The digests gather in a local vector and reach `digests` after the last payload, so a failure
// leaves the caller's vector as it was.
bool ComputePayloadDigests(const UpgradeFile& reader, std::vector<PayloadDigest>& digests,
                           std::string& error) {
  if (reader.InnerFileCount() == 0) {
    digests.clear();
    return true;
  }
  // O_NONBLOCK keeps the open from waiting for a writer if the path names a FIFO.
  const qv::upgrader::utils::UniqueFd fd(
      ::open(reader.Path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    error = qv::upgrader::utils::SystemErrorText("Couldn't open ", reader.Path(), errno);
    return false;
  }
  std::vector<unsigned char> buffer(kBufferSize);
  std::vector<PayloadDigest> result;
  for (std::size_t position = 0; position < reader.InnerFileCount(); ++position) {
    uint64_t offset = reader.PayloadOffsets()[position];
    uint64_t remaining = reader.InnerFileAt(position).FileSize();
    md5_state md5;
    md5_init(&md5);
    qv::upgradeFile::Sha256 sha256;
    // A payload of size 0 skips the loop and gets the digests of empty input.
    while (remaining > 0) {
      // The last piece is the shorter one: 150000 bytes are read as 65536, 65536 and 18928.
      const std::size_t chunk =
          remaining < buffer.size() ? static_cast<std::size_t>(remaining) : buffer.size();
      if (!qv::upgrader::utils::ReadExactlyAt(fd.Get(), buffer.data(), chunk, offset)) {
        error = qv::upgrader::utils::SystemErrorText("Couldn't read ", reader.Path(),
                                                     errno != 0 ? errno : EIO);
        return false;
      }
      md5_append(&md5, buffer.data(), static_cast<int>(chunk));
      sha256.Update(buffer.data(), chunk);
      offset += chunk;
      remaining -= chunk;
    }
    std::array<unsigned char, 16> md5Digest{};
    md5_finish(&md5, md5Digest.data());
    result.push_back({DigestToHex(md5Digest), DigestToHex(sha256.Finish())});
  }
  digests = result;
  return true;
}

// A block that is present but not decoded still gets its offset, length and error; the members
// from "coveredLength" on are then absent, not null.
nlohmann::ordered_json SignatureJson(const SignatureView& view) {
  if (!view.summary.present) return nullptr;
  nlohmann::ordered_json signature;
  signature["offset"] = view.state.packageEnd;
  signature["length"] = view.state.fileLength - view.state.packageEnd;
  signature["sound"] = view.summary.sound;
  signature["error"] =
      view.summary.sound ? nlohmann::ordered_json() : nlohmann::ordered_json(view.summary.error);
  if (view.summary.decoded) {
    const auto& block = view.summary.block;
    signature["coveredLength"] = block.coveredLength;
    signature["sha256"] = DigestToHex(block.digest);
    signature["securityVersion"] = block.securityVersion;
    signature["deviceClass"] = qv::upgradeFile::DeviceClassName(block.deviceClass);
    auto keyIds = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < block.count; ++i) {
      keyIds.push_back(qv::upgradeFile::KeyIdHex(block.entries[i].keyId));
    }
    signature["keyIds"] = std::move(keyIds);
  }
  return signature;
}

// ordered_json keeps members in the order they are added, so moving an assignment changes the
// output.
nlohmann::ordered_json PackageJson(const UpgradeFile& reader, bool valid,
                                   const std::string& failure, const SignatureView& view,
                                   const std::vector<PayloadDigest>& digests) {
  nlohmann::ordered_json document;
  PutPath(document, "package", reader.Path());
  document["valid"] = valid;
  document["error"] = valid ? nlohmann::ordered_json() : nlohmann::ordered_json(failure);
  if (valid) {
    document["length"] = AcceptedLength(reader);
    document["trailingBytes"] = TrailingBytes(reader);
  }
  // This hangs on the decoded header and not on `valid`, so a package refused for a later reason
  // still shows its outer fields.
  if (OuterHeaderDecoded(reader)) {
    const auto& outer = reader.Information();
    document["headerDigestValid"] = outer.Parsed();
    document["shortNumber"] = outer.ShortNumber();
    PutText(document, "textA", outer.TextA());
    PutText(document, "textB", outer.TextB());
    PutText(document, "textC", outer.TextC());
    document["numberA"] = outer.NumberA();
    PutText(document, "textD", outer.TextD());
    PutText(document, "textE", outer.TextE());
    document["numberB"] = outer.NumberB();
    document["fileSize"] = outer.FileSize();
    document["digest"] = DigestToHex(outer.Digest());
  }
  auto innerFiles = nlohmann::ordered_json::array();
  for (std::size_t position = 0; position < reader.InnerFileCount(); ++position) {
    const auto& inner = reader.InnerFileAt(position).Information();
    nlohmann::ordered_json entry;
    entry["position"] = position;
    entry["use"] = InnerFileUse(position);
    entry["offset"] = reader.PayloadOffsets()[position];
    entry["size"] = inner.FileSize();
    entry["numberA"] = inner.NumberA();
    entry["numberB"] = inner.NumberB();
    PutText(entry, "textA", inner.TextA());
    entry["digest"] = DigestToHex(inner.Digest());
    // With two digests and three inner files, position 2 gets null for both payload digests.
    const bool known = position < digests.size();
    entry["payloadMd5"] = known ? nlohmann::ordered_json(digests[position].md5) : nullptr;
    entry["payloadSha256"] = known ? nlohmann::ordered_json(digests[position].sha256) : nullptr;
    innerFiles.push_back(std::move(entry));
  }
  document["innerFiles"] = std::move(innerFiles);
  document["signature"] = SignatureJson(view);
  return document;
}

std::string JsonLine(const nlohmann::ordered_json& document) {
  // Indent -1 writes no line breaks, and a newline inside a string is escaped, so the record stays
  // on one line. The default error handler would throw on invalid UTF-8 instead of replacing it.
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace qv::tools
