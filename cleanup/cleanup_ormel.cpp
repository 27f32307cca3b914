#include "cleanup/cleanup_ormel.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "cleanup/kernel_probe.h"
#include "cleanup/log_pruning.h"
#include "device/cleanup_paths.h"
#include "device/device_layout.h"
#include "fileutil/file_checks.h"
#include "fileutil/shell_command.h"

namespace qv::upgrader::cleanup {
namespace {

using qv::upgrader::utils::FileExists;

// A log source's finder and remover, in the order the sources are emptied.
struct LogSourceSteps {
  utils::LogSource source;
  bool (*find)(long& modificationTime);
  bool (*unlinkEarliest)();
};

constexpr LogSourceSteps kLogSourceSteps[] = {
    {utils::LogSource::HomeLogs, utils::FindEarliestHomeLogTime, utils::UnlinkEarliestHomeLogFile},
    {utils::LogSource::VarLogMessages, utils::FindEarliestVarLogMessageTime,
     utils::UnlinkEarliestVarLogMessage},
    {utils::LogSource::VarLogSyslog, utils::FindEarliestVarLogSyslogTime,
     utils::UnlinkEarliestVarLogSyslogTime},
};

void PrintLine(const char* line) { std::cout << line << std::endl; }

// The outcomes of commands and removals made to free space are not examined:
// the policy judges them by measuring again.
// The command is made on the stack: the cleanup runs when the device is
// short of space, and may be short of memory too.
void RemoveDirectory(const char* directory) {
  char command[96];
  const int length = std::snprintf(command, sizeof command, "rm -rf %s", directory);
  // A cut line would remove a shorter path than the one meant.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof command) return;
  const int status = qv::upgrader::utils::RunShellCommand(command);
  static_cast<void>(status);
}

void RemovePath(const char* path) { ::unlink(path); }

}  // namespace

CleanupOrmel::CleanupOrmel(unsigned requiredBytes) : CleanupBase(requiredBytes) {}

CleanupOrmel::~CleanupOrmel() = default;

bool CleanupOrmel::MeasureEnough() {
  // A failed measure leaves the earlier figure, which is judged instead.
  static_cast<void>(CalculateFreespace());
  return EnoughFreeSpace();
}

bool CleanupOrmel::Report(const char* stageLine, bool& enoughSpace) {
  PrintLine(stageLine);
  std::cout << "FreeSpace: " << FreeSpace() << std::endl;
  std::cout << "Required: " << FreeSpaceRequired() << std::endl;
  enoughSpace = true;
  ::sync();
  return true;
}

void CleanupOrmel::ClearStaticFiles() {
  PrintLine("Clearing unused static files");
  for (const char* directory : kStaticDirectories) RemoveDirectory(directory);
  // Left here by an earlier run's package stage; a kernel image cut short by
  // a failed attempt can be most of the space the next attempt needs.
  // The database, the validator, then the kernel image.
  const auto& extracted = layout::kInstalledInnerFiles;
  RemovePath(extracted[2].extractedTo);
  RemovePath(extracted[0].extractedTo);
  RemovePath(extracted[1].extractedTo);
}

void CleanupOrmel::ClearKernelModules() {
  PrintLine("Clearing unused kernel modules");
  for (const KernelModules& kernel : kKernelModules) {
    bool matches = true;
    // A failed probe keeps the directory: it might be the running kernel's.
    if (utils::MatchesKernelVersion(kernel.probeText, matches) && !matches) {
      RemoveDirectory(kernel.directory);
    }
  }
}

bool CleanupOrmel::ClearLogFiles() {
  PrintLine("Clearing logs files");
  // Each pass removes one file, so there can be at most as many useful
  // passes as there are candidate names. A removal that fails would leave
  // the same file to be found on every pass; the loop stops then instead.
  for (unsigned pass = 0; pass < utils::kLogCandidateNameCount; ++pass) {
    const LogSourceSteps* holder = nullptr;
    for (const LogSourceSteps& steps : kLogSourceSteps) {
      long modificationTime = 0;
      if (steps.find(modificationTime)) {
        holder = &steps;
        break;
      }
    }
    if (holder == nullptr) break;

    std::string oldest;
    const bool named = utils::EarliestLogFileName(holder->source, oldest);
    holder->unlinkEarliest();
    if (MeasureEnough()) break;
    if (!named || FileExists(oldest)) break;
  }
  return MeasureEnough();
}

void CleanupOrmel::ClearExtraFiles() {
  PrintLine("Clearing extra files");
  for (const char* directory : kExtraDirectories) RemoveDirectory(directory);
  for (const char* program : kExtraPrograms) RemovePath(program);
  for (const SupersededLibrary& library : kSupersededLibraries) {
    if (!FileExists(library.newerVersion)) continue;
    for (const char* older : library.olderFiles) {
      if (older != nullptr) RemovePath(older);
    }
  }
}

bool CleanupOrmel::PerformCleanup(bool& enoughSpace) {
  if (MeasureEnough()) {
    return Report("Enough space existed without needing to clear files", enoughSpace);
  }
  ClearStaticFiles();
  if (MeasureEnough()) {
    return Report("Enough space created after clearing static files", enoughSpace);
  }
  ClearKernelModules();
  if (MeasureEnough()) {
    return Report("Enough space created after clearing kernel modules", enoughSpace);
  }
  if (ClearLogFiles()) {
    return Report("Enough space created after clearing old logs", enoughSpace);
  }
  ClearExtraFiles();
  if (MeasureEnough()) {
    return Report("Enough space created after clearing extra files", enoughSpace);
  }
  // Still short: the caller reports the failure.
  return true;
}

}  // namespace qv::upgrader::cleanup
