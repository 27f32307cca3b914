// upgrade-package extract: inner files' payloads, out of a verified
// package, into files of their own.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <iostream>

#include "cli/command_line.h"
#include "fileutil/system_error.h"
#include "package/upgrade_file.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/device_checks.h"
#include "tools/upgrade_package/output_path.h"
#include "tools/upgrade_package/package_check.h"
#include "tools/upgrade_package/package_file.h"
#include "tools/upgrade_package/progress_line.h"
#include "tools/upgrade_package/reader_output.h"
#include "tools/upgrade_package/staging_directory.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

constexpr const char* kExtractHelp =
    R"(Usage: upgrade-package extract [OPTION]... PACKAGE POSITION DEST
       upgrade-package extract [OPTION]... PACKAGE --all DIR

Verifies PACKAGE as the device does and copies the payload of the inner file
at POSITION (counted from 0; the device's validator is 2, its kernel image 3
and its file-system database 4) to DEST, created with mode 0755 less the
umask as on the device. With --all, every inner file is written to DIR (made
when missing) as DIR/<position>-<use>: 0-unused, 1-unused, 2-validator,
3-kernel-image, 4-file-system-database, 5-unused...

Each payload is written into a temporary directory beside its destination
and renamed into place when complete, so a failed or interrupted run leaves
nothing partial behind. An existing destination is kept unless --force is
given; a destination that is PACKAGE itself, a symbolic link or a directory
is always refused.

Options:
  --all DIR   extract every inner file into DIR
  --force     replace existing destinations
  --verbose   show the device reader's progress lines on standard error
  --help      show this help
)";

// The file name of the inner file at `position` under --all.
std::string AllName(std::size_t position) {
  std::string use = InnerFileUse(position);
  if (use.empty()) use = "unused";
  for (char& c : use) {
    if (c == ' ') c = '-';
  }
  return std::to_string(position) + "-" + use;
}

bool MakeDirectory(const std::string& directory, std::string& error) {
  if (directory.empty()) {
    error = "DIR is empty";
    return false;
  }
  if (::mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return true;
    error = directory + " is not a directory";
    return false;
  }
  error = qv::upgrader::utils::SystemErrorText("Couldn't create directory ", directory, errno);
  return false;
}

struct Extraction {
  std::size_t position;
  std::string destination;
};

// Writes each extraction, all checked beforehand. False after the first
// failure, which is reported.
bool ExtractAll(qv::upgradeFile::UpgradeFile& reader, const std::vector<Extraction>& extractions,
                bool force, bool verbose) {
  uint64_t total = 0;
  for (const Extraction& extraction : extractions) {
    total += reader.InnerFileAt(extraction.position).FileSize();
  }
  std::atomic<uint64_t> done{0};
  StagingDirectory staging;
  std::string error;
  for (const Extraction& extraction : extractions) {
    if (!staging.Create(extraction.destination, error)) {
      ReportError(error);
      return false;
    }
    bool extracted = false;
    {
      const std::string staged = staging.FilePath();
      const ProgressLine progress("extract " + reader.Path(), total,
                                  [&done, staged] { return done + FileBytes(staged); });
      const ReaderOutputRedirect redirect(verbose);
      extracted = reader.ExtractFile(static_cast<unsigned>(extraction.position), staged);
    }
    if (!extracted) {
      ReportError(reader.Path() + ": " + reader.ErrorMessage());
      return false;
    }
    if (!staging.Commit(error, force)) {
      ReportError(error);
      return false;
    }
    const uint64_t size = reader.InnerFileAt(extraction.position).FileSize();
    done += size;
    std::cout << "Extracted inner file " << extraction.position << " (" << size << " bytes) to "
              << extraction.destination << std::endl;
  }
  return true;
}

}  // namespace

int RunExtract(const std::vector<std::string>& arguments) {
  cli::ParsedCommandLine commandLine;
  std::string error;
  if (!cli::ParseCommandLine(arguments,
                             {{"help", false}, {"verbose", false}, {"force", false}, {"all", true}},
                             commandLine, error)) {
    return UsageError("extract", error);
  }
  if (commandLine.Has("help")) {
    std::cout << kExtractHelp;
    return cli::kExitSuccess;
  }
  std::string allDirectory;
  for (const auto& [name, value] : commandLine.options) {
    if (name == "all") allDirectory = value;
  }
  const bool all = commandLine.Has("all");
  if (all ? commandLine.positionals.size() != 1 : commandLine.positionals.size() != 3) {
    return UsageError("extract",
                      all ? "expected PACKAGE --all DIR" : "expected PACKAGE POSITION DEST");
  }
  if (all && allDirectory.empty()) return UsageError("extract", "DIR is empty");
  const std::string& packagePath = commandLine.positionals[0];
  uint64_t position = 0;
  if (!all) {
    if (!cli::ParseUnsigned(commandLine.positionals[1], UINT32_MAX, position, error)) {
      return UsageError("extract", "POSITION " + error);
    }
    if (commandLine.positionals[2].empty()) return UsageError("extract", "DEST is empty");
  }
  const bool force = commandLine.Has("force");

  if (!CheckPackageFile(packagePath, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  qv::upgradeFile::UpgradeFile reader(packagePath);
  if (!VerifyPackage(reader, commandLine.Has("verbose"))) {
    ReportError(packagePath + ": " + DescribeFailure(reader));
    return cli::kExitFailure;
  }
  std::vector<Extraction> extractions;
  if (all) {
    if (!MakeDirectory(allDirectory, error)) {
      ReportError(error);
      return cli::kExitFailure;
    }
    for (std::size_t i = 0; i < reader.InnerFileCount(); ++i) {
      extractions.push_back({i, allDirectory + "/" + AllName(i)});
    }
  } else {
    if (position >= reader.InnerFileCount()) {
      ReportError(packagePath + ": no inner file at position " + std::to_string(position) +
                  " (the package holds " + std::to_string(reader.InnerFileCount()) +
                  ", counted from 0)");
      return cli::kExitFailure;
    }
    extractions.push_back({static_cast<std::size_t>(position), commandLine.positionals[2]});
  }
  // Every destination is checked before the first is written.
  for (const Extraction& extraction : extractions) {
    if (!CheckOutputPath(extraction.destination, force, {packagePath}, error)) {
      ReportError(error);
      return cli::kExitFailure;
    }
  }
  return ExtractAll(reader, extractions, force, commandLine.Has("verbose")) ? cli::kExitSuccess
                                                                            : cli::kExitFailure;
}

}  // namespace qv::tools
