// upgrade-package list: one line per inner file, for a quick look.
#include <iomanip>
#include <iostream>

#include "cli/command_line.h"
#include "cli/option_table.h"
#include "package/upgrade_file.h"
#include "tools/common/device_checks.h"
#include "tools/common/package_check.h"
#include "tools/common/package_file.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/field_format.h"
#include "tools/upgrade_package/package_report.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

constexpr const char* kListHelp = R"(Usage: upgrade-package list [OPTION]... PACKAGE

Verifies PACKAGE as the device does and lists its inner files, one line
each: the position, what the device uses it for (validator, kernel image,
file-system database, or unused), the payload size in bytes and the
inner header's textA (quoted as by info, without the NUL padding):

    pos  use                         bytes  textA
      2  validator                      39  "fs-validator"

A package that fails verification is listed as far as it was read; the
failure is reported on standard error and the exit status is 1.

With --json each inner file is one JSON object on its own line (JSON
Lines), as in the "innerFiles" of info --json: "position", "use",
"offset", "size", "numberA", "numberB", "textA", "textAHex", "digest",
"payloadMd5" and "payloadSha256".

Options:
  --json      one JSON object per inner file instead
  --verbose   show the device reader's progress lines on standard error
  -h, --help  show this help
)";

// Cuts only the trailing NULs and keeps those inside the text: for the six bytes f, s, NUL, a,
// NUL, NUL the last other byte is at index 3, so four bytes remain. A field of nothing but NULs
// gives npos and becomes an empty string.
std::string TextWithoutPadding(const std::string& bytes) {
  const std::size_t last = bytes.find_last_not_of('\0');
  return DescribeTextField(bytes.substr(0, last == std::string::npos ? 0 : last + 1));
}

}  // namespace

// Verification failure does not end the command at once: the result is held in `valid` while the
// accepted inner files are printed, and only the end turns it into a message and an exit status.
int RunList(const std::vector<std::string>& arguments) {
  bool help = false;
  bool verbose = false;
  bool json = false;
  std::vector<std::string> positionals;
  std::string error;
  if (!cli::ParseOptions(
          arguments,
          {cli::Flag("help", help, 'h'), cli::Flag("verbose", verbose), cli::Flag("json", json)},
          positionals, error)) {
    return UsageError("list", error);
  }
  if (help) {
    std::cout << kListHelp;
    return cli::kExitSuccess;
  }
  if (positionals.size() != 1) {
    return UsageError("list", positionals.empty() ? "missing PACKAGE" : "expected one PACKAGE");
  }
  const std::string& path = positionals.front();
  // Checked before the reader is used, so an unsuitable path is reported in its own words and not
  // as a verification failure.
  if (!CheckPackageFile(path, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  qv::upgradeFile::UpgradeFile reader(path);
  const bool valid = VerifyPackage(reader, verbose);
  if (json) {
    std::vector<PayloadDigest> digests;
    // Digests are computed before the first line is printed, so a failure here leaves standard
    // output empty. It also returns early, and the verification failure, if there was one, is then
    // not reported.
    if (!ComputePayloadDigests(reader, digests, error)) {
      ReportError(error);
      return cli::kExitFailure;
    }
    // The full report document is built and only its "innerFiles" array is printed, so each line
    // has the shape PackageJson gives an entry.
    const nlohmann::ordered_json document =
        PackageJson(reader, valid, std::string(), SignatureView(), digests);
    for (const auto& entry : document["innerFiles"]) std::cout << JsonLine(entry);
    std::cout.flush();
  } else if (valid || reader.InnerFileCount() > 0) {
    // A package that failed with no inner file accepted skips this branch and prints no heading.
    // The widths 5, 22 and 11 must match those of the rows below; setw holds for one item only and
    // is therefore repeated, while left and right stay in force until changed.
    std::cout << std::right << std::setw(5) << "pos"
              << "  " << std::left << std::setw(22) << "use" << std::right << std::setw(11)
              << "bytes"
              << "  textA\n";
    for (std::size_t position = 0; position < reader.InnerFileCount(); ++position) {
      const auto& inner = reader.InnerFileAt(position).Information();
      // The use is derived from the position alone, not from the payload or textA.
      const std::string use = InnerFileUse(position);
      std::cout << std::right << std::setw(5) << position << "  " << std::left << std::setw(22)
                << use << std::right << std::setw(11) << inner.FileSize() << "  "
                << TextWithoutPadding(inner.TextA()) << '\n';
    }
    // Flushed before the failure is reported, so the rows come ahead of the error on a shared
    // terminal.
    std::cout.flush();
  }
  if (!valid) {
    ReportError(path + ": " + DescribeFailure(reader));
    return cli::kExitFailure;
  }
  return cli::kExitSuccess;
}

}  // namespace qv::tools
