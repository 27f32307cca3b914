// upgrade-package info: every header field of a package, for people or as
// JSON for scripts.

#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command_line.h"
#include "cli/option_table.h"
#include "package/upgrade_file.h"
#include "tools/common/package_check.h"
#include "tools/common/package_file.h"
#include "tools/common/package_signing.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/field_format.h"
#include "tools/upgrade_package/json_output.h"
#include "tools/upgrade_package/package_report.h"
#include "tools/upgrade_package/signature_report.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

using qv::upgradeFile::UpgradeFile;

// A raw string, so the backslashes in the quoting rules appear exactly as typed here.
constexpr const char* kInfoHelp = R"(Usage: upgrade-package info [OPTION]... PACKAGE...

Shows every field of PACKAGE's outer header and of each inner file's header,
where each payload lies and its size, the stored digests in hex and the MD5
and SHA-256 of each payload alone (compare them with md5sum or sha256sum of
the file that went in), after verifying the package as the device does;
then the signature block after the package's end, if there is one: the
length it covers, its SHA-256, its security version, its device class and
the key ids of its signatures, and whether it is sound (a damaged block makes the exit status
1).

A package that fails verification is shown as far as it was read (the outer
header when it was decoded, the inner files accepted before the failure);
the failure is reported on standard error and the exit status is 1.

Sizes are in bytes, followed by KiB and MiB. Text fields are shown quoted, with trailing NUL padding counted rather than
spelled out: "1.2.3" +27 NUL. Inside the quotes \" and \\ stand for a double
quote and a backslash, and \xHH for any byte outside 0x20..0x7E.

Options:
  --json      one JSON object per PACKAGE instead, each on one line (JSON
              Lines), in the shape verify --json gives: "package", "valid",
              "error" (null or the failure), "length" and "trailingBytes"
              (valid packages), the outer fields (when the outer header was
              decoded), "innerFiles" and "signature". Text fields are
              strings without their NUL padding ("textA"), with the field's
              exact bytes in hex beside ("textAHex"). Each inner file has
              "position", "use" ("validator", "kernel image", "file-system
              database" or "unused"), "offset", "size", "numberA",
              "numberB", "textA", "textAHex", "digest" (the stored MD5 of
              its header and payload), "payloadMd5" and "payloadSha256" (of
              the payload alone). Digests are lower-case hex. A path that
              is not UTF-8 is also given in "packageLatin1", one character
              per byte. "signature" is null when no signature block follows
              the package (or the package is not valid), else an object
              with "offset", "length", "sound", "error" (null or the
              failure) and, when the block could be decoded,
              "coveredLength", "sha256", "securityVersion", "deviceClass"
              and "keyIds".
  --verbose   show the device reader's progress lines on standard error
  -h, --help  show this help
)";

// The number is formatted in a stream of its own, so the hex base and zero fill do not carry over
// to std::cout. hexDigits is a minimum width: 300 with 4 gives "300 (0x012c)", and a larger value
// is not cut.
std::string NumberWithHex(uint64_t value, int hexDigits) {
  std::ostringstream out;
  out << value << " (0x" << std::hex << std::setw(hexDigits) << std::setfill('0') << value << ")";
  return out.str();
}

// The width applies only to the name, which is padded to 15 columns; the value follows as it is. A
// name of 15 characters or more would run into its value. An empty name gives a blank column,
// which PrintSignatureText uses for further key ids.
void PrintField(const std::string& name, const std::string& value) {
  std::cout << "  " << std::left << std::setw(15) << name << value << '\n';
}

void PrintSignatureText(const SignatureView& view) {
  // Also covers the default view that ShowPackage passes for a package that is not valid.
  if (!view.summary.present) return;
  const auto& block = view.summary.block;
  // The block is taken to run from the package's end to the end of the file, so a package ending
  // at 1000 in a file of 1300 bytes shows 300 bytes at offset 1000.
  std::cout << "Signature block (" << view.state.fileLength - view.state.packageEnd
            << " bytes at offset " << view.state.packageEnd << ")"
            << (view.summary.sound ? "" : ": " + view.summary.error) << '\n';
  // The heading above has already given the error. The fields of a block that was not decoded hold
  // nothing to show, while one that was decoded but is unsound is still shown in full.
  if (!view.summary.decoded) return;
  PrintField("covers", std::to_string(block.coveredLength) + " bytes");
  PrintField("sha256", DigestToHex(block.digest));
  PrintField("version", std::to_string(block.securityVersion) + " (security version)");
  PrintField("class", qv::upgradeFile::DeviceClassName(block.deviceClass) + " (device class)");
  for (std::size_t i = 0; i < block.count; ++i) {
    // The label stands on the first line only, in the singular when there is one key.
    PrintField(i > 0              ? ""
               : block.count == 1 ? "key id"
                                  : "key ids",
               qv::upgradeFile::KeyIdHex(block.entries[i].keyId));
  }
}

void PrintText(const UpgradeFile& reader, bool valid, const SignatureView& view,
               const std::vector<PayloadDigest>& digests) {
  std::cout << "Package " << reader.Path() << '\n';
  // Decoded and Parsed are separate: a header whose digest does not match still has its fields
  // printed, with the mismatch named in the heading.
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
  // For a package that failed, the count covers only the inner files the reader accepted, so this
  // prints what was read before the failure.
  for (std::size_t position = 0; position < reader.InnerFileCount(); ++position) {
    const auto& inner = reader.InnerFileAt(position).Information();
    std::cout << "Inner file " << position << ": payload of " << inner.FileSize()
              << " bytes at offset " << reader.PayloadOffsets()[position] << '\n';
    PrintField("numberA", NumberWithHex(inner.NumberA(), 8));
    PrintField("numberB", NumberWithHex(inner.NumberB(), 8));
    PrintField("fileSize", SizeWithUnits(inner.FileSize()));
    PrintField("textA", DescribeTextField(inner.TextA()));
    PrintField("digest", DigestToHex(inner.Digest()) + " (header and payload)");
    // The digests are matched to inner files by position. The list may be shorter than the count,
    // and the two lines are then left out.
    if (position < digests.size()) {
      PrintField("payloadMd5", digests[position].md5);
      PrintField("payloadSha256", digests[position].sha256);
    }
  }
  if (valid) {
    std::cout << "Verified: " << reader.InnerFileCount()
              << (reader.InnerFileCount() == 1 ? " inner file, " : " inner files, ")
              << SizeWithUnits(AcceptedLength(reader));
    const uint64_t trailing = TrailingBytes(reader);
    // Three endings are told apart: a signature block, other trailing bytes, and nothing after the
    // package, which adds no remark.
    if (view.summary.present) {
      std::cout << " (followed by a signature block of " << trailing << " bytes)";
    } else if (trailing > 0) {
      std::cout << " (followed by " << trailing
                << " bytes that are not a signature block: a default device ignores them, a "
                   "signing device refuses the package)";
    }
    std::cout << '\n';
    PrintSignatureText(view);
  } else {
    std::cout << "NOT VALID: " << DescribeFailure(reader) << '\n';
  }
  std::cout.flush();
}

// Shows one package; its exit status.
int ShowPackage(const std::string& path, bool json, bool verbose) {
  UpgradeFile reader(path);
  std::string error;
  // Checked before anything is read. With --json the failure still gives an object, so a script
  // finds the error on standard output as well as on standard error.
  if (!CheckPackageFile(reader.Path(), error)) {
    if (json) std::cout << JsonLine(PackageJson(reader, false, error, SignatureView(), {}));
    ReportError(error);
    return cli::kExitFailure;
  }
  qv::upgradeFile::Sha256Digest digest{};
  // Verification fills in the digest, which is then handed to ReadPackageSignatureState for
  // judging the signature block.
  const bool valid = VerifyPackage(reader, verbose, &digest);
  // Nothing was read when the file could not even be opened: say only that.
  if (!valid && !OuterHeaderDecoded(reader) && reader.InnerFileCount() == 0 && !json) {
    ReportError(reader.Path() + ": " + DescribeFailure(reader));
    return cli::kExitFailure;
  }
  // Stays at its defaults unless the package is valid, because the signature block is looked for
  // at the package's end, which is known only then.
  SignatureView view;
  if (valid) {
    if (!ReadPackageSignatureState(reader, &digest, view.state, error)) {
      ReportError(error);
      return cli::kExitFailure;
    }
    view.read = true;
    view.summary = SummariseSignature(view.state);
  }
  std::vector<PayloadDigest> digests;
  // Done for packages that failed too, so that their accepted inner files are shown with payload
  // digests.
  if (!ComputePayloadDigests(reader, digests, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  if (json) {
    std::cout << JsonLine(
        PackageJson(reader, valid, valid ? "" : DescribeFailure(reader), view, digests));
  } else {
    PrintText(reader, valid, view, digests);
  }
  // Flushed before the failure goes to standard error, so that the two keep their order when both
  // lead to the same place.
  std::cout.flush();
  if (!valid) {
    ReportError(reader.Path() + ": " + DescribeFailure(reader));
    return cli::kExitFailure;
  }
  // A valid package with a damaged signature block is printed as verified and still ends with a
  // failure status.
  if (view.summary.present && !view.summary.sound) {
    ReportError(reader.Path() + ": " + view.summary.error);
    return cli::kExitFailure;
  }
  return cli::kExitSuccess;
}

}  // namespace

int RunInfo(const std::vector<std::string>& arguments) {
  bool help = false;
  bool json = false;
  bool verbose = false;
  std::vector<std::string> positionals;
  std::string error;
  if (!cli::ParseOptions(
          arguments,
          {cli::Flag("help", help, 'h'), cli::Flag("json", json), cli::Flag("verbose", verbose)},
          positionals, error)) {
    return UsageError("info", error);
  }
  if (help) {
    std::cout << kInfoHelp;
    return cli::kExitSuccess;
  }
  if (positionals.empty()) return UsageError("info", "missing PACKAGE");
  int status = cli::kExitSuccess;
  for (std::size_t i = 0; i < positionals.size(); ++i) {
    // The blank line separates packages for people; in JSON output it would be a line that holds
    // no object.
    if (i > 0 && !json) std::cout << '\n';
    // A failure is remembered but does not stop the loop, so the remaining packages are still
    // shown: with a bad first and a good second package, both are handled and the status is a
    // failure.
    if (ShowPackage(positionals[i], json, verbose) != cli::kExitSuccess) {
      status = cli::kExitFailure;
    }
  }
  return status;
}

}  // namespace qv::tools
