// upgrade-package info: every header field of a package, for people or as
// JSON for scripts.
#include <sys/stat.h>

#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command_line.h"
#include "package/upgrade_file.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/field_format.h"
#include "tools/upgrade_package/json_output.h"
#include "tools/upgrade_package/package_check.h"
#include "tools/upgrade_package/package_file.h"
#include "tools/upgrade_package/package_signing.h"
#include "tools/upgrade_package/signature_report.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

using qv::upgradeFile::UpgradeFile;

constexpr const char* kInfoHelp = R"(Usage: upgrade-package info [OPTION]... PACKAGE

Shows every field of PACKAGE's outer header and of each inner file's header,
where each payload lies and its size, and the stored digests in hex, after
verifying the package as the device does; then the signature block after
the package's end, if there is one: the length it covers, its SHA-256, its
security version and the key ids of its signatures, and whether it is
sound (a damaged block makes the exit status 1).

A package that fails verification is shown as far as it was read (the outer
header when it was decoded, the inner files accepted before the failure);
the failure is reported on standard error and the exit status is 1.

Sizes are in bytes, followed by KiB and MiB. Text fields are shown quoted, with trailing NUL padding counted rather than
spelled out: "1.2.3" +27 NUL. Inside the quotes \" and \\ stand for a double
quote and a backslash, and \xHH for any byte outside 0x20..0x7E.

Options:
  --json      one JSON object instead: the outer fields (absent when the
              outer header could not be decoded), "valid", "error" (null or
              the failure), "length" and "trailingBytes" (valid packages), and
              "innerFiles", an array of objects with "position", "offset",
              "size", "numberA", "numberB", "textA" and "digest". Text fields
              keep their full width; each byte b is the character U+00bb, so
              NUL is \u0000 and the exact bytes are the string's Latin-1
              encoding. Digests are 32 lower-case hex digits. A path
              that is not UTF-8 is also given in "packageLatin1", in the
              same form as the text fields. "signature"
              is null when no signature block follows the package (or the
              package is not valid), else an object with "offset", "length",
              "sound", "error" (null or the failure) and, when the block
              could be decoded, "coveredLength", "sha256" (64 hex digits),
              "securityVersion" and "keyIds" (16 hex digits each).
  --verbose   show the device reader's progress lines on standard error
  --help      show this help
)";

std::string NumberWithHex(uint64_t value, int hexDigits) {
  std::ostringstream out;
  out << value << " (0x" << std::hex << std::setw(hexDigits) << std::setfill('0') << value << ")";
  return out.str();
}

void PrintField(const std::string& name, const std::string& value) {
  std::cout << "  " << std::left << std::setw(13) << name << value << '\n';
}

// Bytes in the file after the package's end, which the device never reads.
uint64_t TrailingBytes(const UpgradeFile& reader) {
  struct stat status {};
  if (::stat(reader.Path().c_str(), &status) != 0) return 0;
  const auto fileLength = static_cast<uint64_t>(status.st_size);
  const uint64_t packageLength = AcceptedLength(reader);
  return fileLength > packageLength ? fileLength - packageLength : 0;
}

// The signature block, when the package is valid and one follows it.
struct SignatureView {
  bool read = false;
  PackageSignatureState state;
  SignatureSummary summary;
};

void PrintSignatureText(const SignatureView& view) {
  if (!view.summary.present) return;
  const auto& block = view.summary.block;
  std::cout << "Signature block (" << view.state.fileLength - view.state.packageEnd
            << " bytes at offset " << view.state.packageEnd << ")"
            << (view.summary.sound ? "" : ": " + view.summary.error) << '\n';
  if (!view.summary.decoded) return;
  PrintField("covers", std::to_string(block.coveredLength) + " bytes");
  PrintField("sha256", DigestToHex(block.digest));
  PrintField("version", std::to_string(block.securityVersion) + " (security version)");
  for (std::size_t i = 0; i < block.count; ++i) {
    PrintField(i > 0              ? ""
               : block.count == 1 ? "key id"
                                  : "key ids",
               qv::upgradeFile::KeyIdHex(block.entries[i].keyId));
  }
}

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
    auto keyIds = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < block.count; ++i) {
      keyIds.push_back(qv::upgradeFile::KeyIdHex(block.entries[i].keyId));
    }
    signature["keyIds"] = std::move(keyIds);
  }
  return signature;
}

void PrintText(const UpgradeFile& reader, bool valid, const SignatureView& view) {
  std::cout << "Package " << reader.Path() << '\n';
  if (OuterHeaderDecoded(reader)) {
    const auto& outer = reader.Information();
    std::cout << "Outer header (128 bytes at offset 0)"
              << (outer.Parsed() ? "" : ": its digest does not match") << '\n';
    PrintField("shortNumber", NumberWithHex(outer.ShortNumber(), 4));
    PrintField("textA", DescribeTextField(outer.TextA()));
    PrintField("textB", DescribeTextField(outer.TextB()));
    PrintField("textC", DescribeTextField(outer.TextC()));
    PrintField("numberA", NumberWithHex(outer.NumberA(), 8));
    PrintField("textD", DescribeTextField(outer.TextD()));
    PrintField("textE", DescribeTextField(outer.TextE()));
    PrintField("numberB", NumberWithHex(outer.NumberB(), 8));
    PrintField("fileSize", SizeWithUnits(outer.FileSize()) + ", the sum of the payload sizes");
    PrintField("digest", DigestToHex(outer.Digest()));
  }
  for (std::size_t position = 0; position < reader.InnerFileCount(); ++position) {
    const auto& inner = reader.InnerFileAt(position).Information();
    std::cout << "Inner file " << position << ": payload of " << inner.FileSize()
              << " bytes at offset " << reader.PayloadOffsets()[position] << '\n';
    PrintField("numberA", NumberWithHex(inner.NumberA(), 8));
    PrintField("numberB", NumberWithHex(inner.NumberB(), 8));
    PrintField("fileSize", SizeWithUnits(inner.FileSize()));
    PrintField("textA", DescribeTextField(inner.TextA()));
    PrintField("digest", DigestToHex(inner.Digest()));
  }
  if (valid) {
    std::cout << "Verified: " << reader.InnerFileCount()
              << (reader.InnerFileCount() == 1 ? " inner file, " : " inner files, ")
              << SizeWithUnits(AcceptedLength(reader));
    const uint64_t trailing = TrailingBytes(reader);
    if (view.summary.present) {
      std::cout << " (followed by a signature block of " << trailing << " bytes)";
    } else if (trailing > 0) {
      std::cout << " (followed by " << trailing << " bytes that the device ignores)";
    }
    std::cout << '\n';
    PrintSignatureText(view);
  } else {
    std::cout << "NOT VALID: " << DescribeFailure(reader) << '\n';
  }
  std::cout.flush();
}

// `failure` replaces the reader's own when the package was refused unread.
void PrintJson(const UpgradeFile& reader, bool valid, const SignatureView& view,
               const std::string& failure = "") {
  nlohmann::ordered_json document;
  PutPath(document, "package", reader.Path());
  document["valid"] = valid;
  document["error"] =
      valid ? nlohmann::ordered_json()
            : nlohmann::ordered_json(failure.empty() ? DescribeFailure(reader) : failure);
  if (valid) {
    document["length"] = AcceptedLength(reader);
    document["trailingBytes"] = TrailingBytes(reader);
  }
  if (OuterHeaderDecoded(reader)) {
    const auto& outer = reader.Information();
    document["headerDigestValid"] = outer.Parsed();
    document["shortNumber"] = outer.ShortNumber();
    document["textA"] = TextFieldToUtf8(outer.TextA());
    document["textB"] = TextFieldToUtf8(outer.TextB());
    document["textC"] = TextFieldToUtf8(outer.TextC());
    document["numberA"] = outer.NumberA();
    document["textD"] = TextFieldToUtf8(outer.TextD());
    document["textE"] = TextFieldToUtf8(outer.TextE());
    document["numberB"] = outer.NumberB();
    document["fileSize"] = outer.FileSize();
    document["digest"] = DigestToHex(outer.Digest());
  }
  auto innerFiles = nlohmann::ordered_json::array();
  for (std::size_t position = 0; position < reader.InnerFileCount(); ++position) {
    const auto& inner = reader.InnerFileAt(position).Information();
    nlohmann::ordered_json entry;
    entry["position"] = position;
    entry["offset"] = reader.PayloadOffsets()[position];
    entry["size"] = inner.FileSize();
    entry["numberA"] = inner.NumberA();
    entry["numberB"] = inner.NumberB();
    entry["textA"] = TextFieldToUtf8(inner.TextA());
    entry["digest"] = DigestToHex(inner.Digest());
    innerFiles.push_back(std::move(entry));
  }
  document["innerFiles"] = std::move(innerFiles);
  document["signature"] = SignatureJson(view);
  std::cout << DumpJson(document) << std::flush;
}

}  // namespace

int RunInfo(const std::vector<std::string>& arguments) {
  cli::ParsedCommandLine commandLine;
  std::string error;
  if (!cli::ParseCommandLine(arguments, {{"help", false}, {"json", false}, {"verbose", false}},
                             commandLine, error)) {
    return UsageError("info", error);
  }
  if (commandLine.Has("help")) {
    std::cout << kInfoHelp;
    return cli::kExitSuccess;
  }
  if (commandLine.positionals.size() != 1) {
    return UsageError("info",
                      commandLine.positionals.empty() ? "missing PACKAGE" : "expected one PACKAGE");
  }
  UpgradeFile reader(commandLine.positionals.front());
  if (!CheckPackageFile(reader.Path(), error)) {
    if (commandLine.Has("json")) PrintJson(reader, false, SignatureView(), error);
    ReportError(error);
    return cli::kExitFailure;
  }
  qv::upgradeFile::Sha256Digest digest{};
  const bool valid = VerifyPackage(reader, commandLine.Has("verbose"), &digest);
  // Nothing was read when the file could not even be opened: say only that.
  if (!valid && !OuterHeaderDecoded(reader) && reader.InnerFileCount() == 0 &&
      !commandLine.Has("json")) {
    ReportError(reader.Path() + ": " + DescribeFailure(reader));
    return cli::kExitFailure;
  }
  SignatureView view;
  if (valid) {
    if (!ReadPackageSignatureState(reader, &digest, view.state, error)) {
      ReportError(error);
      return cli::kExitFailure;
    }
    view.read = true;
    view.summary = SummariseSignature(view.state);
  }
  if (commandLine.Has("json")) {
    PrintJson(reader, valid, view);
  } else {
    PrintText(reader, valid, view);
  }
  if (!valid) {
    ReportError(reader.Path() + ": " + DescribeFailure(reader));
    return cli::kExitFailure;
  }
  if (view.summary.present && !view.summary.sound) {
    ReportError(reader.Path() + ": " + view.summary.error);
    return cli::kExitFailure;
  }
  return cli::kExitSuccess;
}

}  // namespace qv::tools
