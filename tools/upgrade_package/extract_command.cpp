// upgrade-package extract: inner files' payloads, out of a verified
// package, into files of their own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>

#include "cli/command_line.h"
#include "cli/option_table.h"
#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "md5/md5.h"
#include "package/package_format.h"
#include "package/upgrade_file.h"
#include "tools/common/device_checks.h"
#include "tools/common/package_check.h"
#include "tools/common/package_file.h"
#include "tools/common/progress_line.h"
#include "tools/common/reader_output.h"
#include "tools/upgrade_package/commands.h"
#include "tools/upgrade_package/inner_file_roles.h"
#include "tools/upgrade_package/output_path.h"
#include "tools/upgrade_package/staging_directory.h"
#include "tools/upgrade_package/tool_messages.h"

namespace qv::tools {

namespace {

// The role words and the names listed for --all repeat what kInnerFileRoles and AllName produce,
// so a change to either has to be made here too.
constexpr const char* kExtractHelp =
    R"(Usage: upgrade-package extract [OPTION]... PACKAGE POSITION DEST
       upgrade-package extract [OPTION]... PACKAGE --all DIR

Verifies PACKAGE as the device does and copies the payload of the inner file
at POSITION to DEST, created with mode 0755 less the umask as on the device.
POSITION is a number counted from 0, or the role the device gives it:
validator (2), kernel (3) or database (4). DEST "-" writes the payload to
standard output (which must not be a terminal); its digest is checked as it
is copied, and a payload that no longer matches fails with exit status 1.
With --all, every inner file is written to DIR (made when missing) as
DIR/<position>-<use>: 0-unused, 1-unused, 2-validator, 3-kernel-image,
4-file-system-database, 5-unused...

Each payload is written into a temporary directory beside its destination
and renamed into place when complete, so a failed or interrupted run leaves
nothing partial behind. An existing destination is kept unless --force is
given (every one that exists is named before anything is written, and
those replaced are named when written); a destination that is PACKAGE
itself, a symbolic link or a directory is always refused.

Options:
  --all DIR    extract every inner file into DIR
  --force      replace existing destinations
  --verbose    show the device reader's progress lines on standard error
  -h, --help   show this help
)";

// The file name of the inner file at `position` under --all.
std::string AllName(std::size_t position) {
  // Position 4 gives "4-file-system-database": the space becomes a hyphen and the hyphen already
  // there stays. Positions 0 and 1 both count as unused, so the leading number is what keeps the
  // names distinct.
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
  // Only the last component is made; a missing parent is an error. EEXIST also comes back for a
  // plain file, so the stat below decides. It follows symbolic links, so a link to a directory is
  // accepted.
  if (::mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return true;
    error = directory + " is not a directory";
    return false;
  }
  error = qv::upgrader::utils::SystemErrorText("Couldn't create directory ", directory, errno);
  return false;
}

// One payload to write. RunExtract fills in replaces only after the whole list is built, and
// ExtractAll uses it just for the message.
struct Extraction {
  std::size_t position;
  std::string destination;
  bool replaces = false;  // an existing file is replaced (with --force)
};

// POSITION as given: a number or a role word.
bool ParsePosition(const std::string& text, uint64_t& position, std::string& error) {
  // Role words are tried first, so "kernel" gives 3 without reaching the number parser. Numbers
  // are limited to UINT32_MAX, which lets the callers narrow the result to std::size_t and
  // unsigned without loss; whether the package has such a position is checked later, once it has
  // been read.
  for (const InnerFileRole& role : kInnerFileRoles) {
    if (text == role.name) {
      position = role.position;
      return true;
    }
  }
  if (cli::ParseUnsigned(text, UINT32_MAX, position, error)) return true;
  error = "POSITION " + error + " (a number, or validator, kernel or database)";
  return false;
}

// lstat does not follow links, so a dangling symbolic link counts as existing. Any failure, not
// only a missing file, counts as absent.
bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Copies the payload at `position` to standard output, checking the inner
// file's digest over its header and the bytes copied: the package may have
// changed since it was verified.
bool CopyToStandardOutput(const qv::upgradeFile::UpgradeFile& reader, std::size_t position,
                          std::string& error) {
  // Opened anew by path, so these may not be the bytes that were verified; that is why the digest
  // is computed again below.
  const qv::upgrader::utils::UniqueFd fd(
      ::open(reader.Path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    error = qv::upgrader::utils::SystemErrorText("Couldn't open ", reader.Path(), errno);
    return false;
  }
  const uint64_t payloadOffset = reader.PayloadOffsets()[position];
  unsigned char buffer[64 * 1024];
  // Every read lands at the start of the one shared buffer, so its contents must be hashed and
  // written before the next call.
  const auto readAt = [&](uint64_t offset, std::size_t length) {
    return qv::upgrader::utils::ReadExactlyAt(fd.Get(), buffer, length, offset);
  };
  md5_state md5;
  md5_init(&md5);
  // The header lies directly before the payload. Only its bytes up to the digest field are hashed,
  // since the stored digest cannot cover itself.
  if (!readAt(payloadOffset - qv::upgradeFile::format::kHeaderSize,
              qv::upgradeFile::format::kDigestOffset)) {
    error = reader.Path() + ": Unable to read inner file header";
    return false;
  }
  md5_append(&md5, buffer, static_cast<int>(qv::upgradeFile::format::kDigestOffset));
  uint64_t remaining = reader.InnerFileAt(position).FileSize();
  uint64_t offset = payloadOffset;
  // The payload goes straight to the descriptor, past the stream's buffer, so text still held
  // there has to go out first to keep its place.
  std::cout.flush();
  while (remaining > 0) {
    // A payload of 70000 bytes goes in chunks of 65536 and 4464; an empty one skips the loop and
    // only its header is hashed.
    const std::size_t chunk =
        remaining < sizeof buffer ? static_cast<std::size_t>(remaining) : sizeof buffer;
    if (!readAt(offset, chunk)) {
      error = reader.Path() + ": Unable to read bytes (inner file " + std::to_string(position) +
              "): the package changed since it was verified";
      return false;
    }
    md5_append(&md5, buffer, static_cast<int>(chunk));
    if (!qv::upgrader::utils::WriteAll(STDOUT_FILENO, buffer, chunk)) {
      error = qv::upgrader::utils::SystemErrorText("Couldn't write ", "standard output", errno);
      return false;
    }
    offset += chunk;
    remaining -= chunk;
  }
  unsigned char digest[16];
  md5_finish(&md5, digest);
  // The digest is known only after the last byte, so by now the output has been written and cannot
  // be taken back. The caller learns of a mismatch through the exit status alone.
  if (!reader.InnerFileAt(position).ValidateMD5Hash(digest, sizeof digest)) {
    error = reader.Path() + ": Header MD5 check failed (inner file " + std::to_string(position) +
            "): the package changed since it was verified; what was written is not its payload";
    return false;
  }
  return true;
}

// Writes each extraction, all checked beforehand. False after the first
// failure, which is reported.
bool ExtractAll(qv::upgradeFile::UpgradeFile& reader, const std::vector<Extraction>& extractions,
                bool force, bool verbose) {
  // The total over all extractions is taken first, so that one progress scale covers the whole run
  // and does not start again with each file.
  uint64_t total = 0;
  for (const Extraction& extraction : extractions) {
    total += reader.InnerFileAt(extraction.position).FileSize();
  }
  std::atomic<uint64_t> done{0};
  StagingDirectory staging;
  std::string error;
  for (const Extraction& extraction : extractions) {
    // The staging place is made for each destination in turn, and the payload reaches its final
    // name only through Commit. Files committed before a later failure are not removed by this
    // function.
    if (!staging.Create(extraction.destination, error)) {
      ReportError(error);
      return false;
    }
    bool extracted = false;
    {
      ReaderOutput output(verbose);
      // Declared after output so that it is destroyed first: its callback reads output and must
      // not outlive it.
      const ProgressLine progress("extract " + reader.Path(), total,
                                  [&done, &output] { return done + output.Consumed(); });
      reader.SetEvents(&output);
      extracted =
          reader.ExtractFile(static_cast<unsigned>(extraction.position), staging.FilePath());
      // The reader outlives this block, so its pointer to output is cleared before output goes
      // away.
      reader.SetEvents(nullptr);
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
    // Added only when this file's output object is gone, so its bytes are not counted twice. With
    // files of 100 and 50 bytes, the second one's progress starts at 100 and ends at 150.
    done += size;
    std::cout << "Extracted inner file " << extraction.position << " (" << size << " bytes) to "
              << extraction.destination << (extraction.replaces ? " (replaced)" : "") << std::endl;
  }
  return true;
}

}  // namespace

int RunExtract(const std::vector<std::string>& arguments) {
  bool help = false;
  bool verbose = false;
  bool force = false;
  bool all = false;
  std::string allDirectory;
  const std::vector<cli::Option> table = {
      cli::Flag("help", help, 'h'),
      cli::Flag("verbose", verbose),
      cli::Flag("force", force),
      {"all", true, 0,
       [&all, &allDirectory](const std::string& value, std::string&) {
         // The flag is kept apart from the value so that --all with an empty DIR can be told from
         // no --all and gets its own message below.
         all = true;
         allDirectory = value;
         return true;
       }},
  };
  std::vector<std::string> positionals;
  std::string error;
  if (!cli::ParseOptions(arguments, table, positionals, error)) return UsageError("extract", error);
  if (help) {
    std::cout << kExtractHelp;
    return cli::kExitSuccess;
  }
  // With --all the directory is the option's value, which leaves PACKAGE as the only positional;
  // otherwise all three are needed. The indexing of positionals below relies on this check.
  if (all ? positionals.size() != 1 : positionals.size() != 3) {
    return UsageError("extract",
                      all ? "expected PACKAGE --all DIR" : "expected PACKAGE POSITION DEST");
  }
  if (all && allDirectory.empty()) return UsageError("extract", "DIR is empty");
  const std::string& packagePath = positionals[0];
  uint64_t position = 0;
  if (!all) {
    if (!ParsePosition(positionals[1], position, error)) {
      return UsageError("extract", error);
    }
    if (positionals[2].empty()) return UsageError("extract", "DEST is empty");
  }
  // The test of all comes first because positionals[2] does not exist with --all. A file really
  // named "-" can be reached as "./-".
  const bool toStandardOutput = !all && positionals[2] == "-";
  if (toStandardOutput && ::isatty(STDOUT_FILENO)) {
    return UsageError("extract", "standard output is a terminal; redirect it, or give DEST");
  }
  if (toStandardOutput && force) {
    return UsageError("extract", "--force goes with a DEST file, not with -");
  }

  // Mistakes in the arguments have all been reported by now, so none of them costs a read of the
  // package.
  if (!CheckPackageFile(packagePath, error)) {
    ReportError(error);
    return cli::kExitFailure;
  }
  qv::upgradeFile::UpgradeFile reader(packagePath);
  // The inner-file count, sizes and payload offsets used from here on come from the reader, so
  // verification has to come before any of them.
  if (!VerifyPackage(reader, verbose)) {
    ReportError(packagePath + ": " + DescribeFailure(reader));
    return cli::kExitFailure;
  }
  std::vector<Extraction> extractions;
  if (all) {
    // Made only after the package has verified, so a bad package leaves no new directory behind.
    if (!MakeDirectory(allDirectory, error)) {
      ReportError(error);
      return cli::kExitFailure;
    }
    for (std::size_t i = 0; i < reader.InnerFileCount(); ++i) {
      extractions.push_back({i, allDirectory + "/" + AllName(i)});
    }
  } else {
    // Positions count from 0, so a package of five inner files accepts 0 to 4 and refuses 5. This
    // also guards the indexing in CopyToStandardOutput and ExtractAll.
    if (position >= reader.InnerFileCount()) {
      ReportError(packagePath + ": no inner file at position " + std::to_string(position) +
                  " (the package holds " + std::to_string(reader.InnerFileCount()) +
                  ", counted from 0)");
      return cli::kExitFailure;
    }
    if (toStandardOutput) {
      if (!CopyToStandardOutput(reader, static_cast<std::size_t>(position), error)) {
        ReportError(error);
        return cli::kExitFailure;
      }
      return cli::kExitSuccess;
    }
    extractions.push_back({static_cast<std::size_t>(position), positionals[2]});
  }
  // Every destination is checked before the first is written, and every
  // refusal is told, so that one run shows all that is in the way.
  bool refused = false;
  for (Extraction& extraction : extractions) {
    // Looked up before anything is written, since afterwards every destination exists. Without
    // --force it stays false.
    extraction.replaces = force && Exists(extraction.destination);
    if (!CheckOutputPath(extraction.destination, force, {packagePath}, error)) {
      ReportError(error);
      refused = true;
    }
  }
  if (refused) return cli::kExitFailure;
  return ExtractAll(reader, extractions, force, verbose) ? cli::kExitSuccess : cli::kExitFailure;
}

}  // namespace qv::tools
