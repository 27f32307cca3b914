// upgrade-package extract: one inner file's payload, out of a verified
// package, into a file of its own.
#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include "cli/command_line.h"
#include "fileutil/system_error.h"
#include "package/upgrade_file.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/package_check.h"
#include "tools/upgrade_package/reader_output.h"
#include "tools/upgrade_package/staging_directory.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

constexpr const char* kExtractHelp =
    R"(Usage: upgrade-package extract [--verbose] PACKAGE POSITION DEST

Verifies PACKAGE as the device does and copies the payload of the inner file
at POSITION (counted from 0; the device's validator is 2, its kernel image 3
and its file-system database 4) to DEST, created with mode 0755 less the
umask as on the device. The payload is written into a temporary directory
beside DEST and renamed into place when complete, so a failed or interrupted
run leaves DEST as it was and nothing else behind. A DEST that is a symbolic link or a directory is refused.
  --verbose   show the device reader's progress lines on standard error
  --help      show this help
)";

// Refuses destinations that would not end as a plain file of our own.
bool CheckDestination(const std::string& destination, std::string& error) {
  struct stat status {};
  if (::lstat(destination.c_str(), &status) != 0) {
    if (errno == ENOENT) return true;
    error = qv::upgrader::utils::SystemErrorText("Couldn't examine ", destination, errno);
    return false;
  }
  if (S_ISLNK(status.st_mode)) {
    error = destination + " is a symbolic link; refusing to replace it";
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    error = destination + " is a directory";
    return false;
  }
  return true;
}

}  // namespace

int RunExtract(const std::vector<std::string>& arguments) {
  cli::ParsedCommandLine commandLine;
  std::string error;
  if (!cli::ParseCommandLine(arguments, {{"help", false}, {"verbose", false}}, commandLine,
                             error)) {
    return UsageError("extract", error);
  }
  if (commandLine.Has("help")) {
    std::cout << kExtractHelp;
    return cli::kExitSuccess;
  }
  if (commandLine.positionals.size() != 3) {
    return UsageError("extract", "expected PACKAGE POSITION DEST");
  }
  const std::string& packagePath = commandLine.positionals[0];
  const std::string& destination = commandLine.positionals[2];
  uint64_t position = 0;
  if (!cli::ParseUnsigned(commandLine.positionals[1], UINT32_MAX, position, error)) {
    return UsageError("extract", "POSITION " + error);
  }
  const bool verbose = commandLine.Has("verbose");

  qv::upgradeFile::UpgradeFile reader(packagePath);
  if (!VerifyPackage(reader, verbose)) {
    ReportError(packagePath + ": " + DescribeFailure(reader));
    return cli::kExitFailure;
  }
  if (position >= reader.InnerFileCount()) {
    ReportError(packagePath + ": no inner file at position " + std::to_string(position) +
                " (the package holds " + std::to_string(reader.InnerFileCount()) +
                ", counted from 0)");
    return cli::kExitFailure;
  }
  if (!CheckDestination(destination, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }

  StagingDirectory staging;
  if (!staging.Create(destination, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  bool extracted = false;
  {
    const ReaderOutputRedirect redirect(verbose);
    extracted = reader.ExtractFile(static_cast<unsigned>(position), staging.FilePath());
  }
  if (!extracted) {
    ReportError(packagePath + ": " + reader.ErrorMessage());
    return cli::kExitFailure;
  }
  if (!staging.Commit(error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  std::cout << "Extracted inner file " << position << " ("
            << reader.InnerFileAt(static_cast<std::size_t>(position)).FileSize() << " bytes) to "
            << destination << std::endl;
  return cli::kExitSuccess;
}

}  // namespace qv::tools
