#include "cleanup/cleanup_ormel.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "cleanup/kernel_probe.h"
#include "cleanup/log_pruning.h"
#include "fileutil/file_checks.h"

namespace qv::upgrader::cleanup {
namespace {

using qv::upgrader::utils::FileExists;

// A kernel's release as it is searched for in the kernel version text, and
// the command that removes its module directory. The first release is
// followed by " (" so that it is not found inside the longer releases.
struct KernelModules {
  const char* probeText;
  const char* removeCommand;
};

constexpr KernelModules kKernelModules[] = {
    {"2.6.35.3 (", "rm -rf /lib/modules/2.6.35.3/"},
    {"2.6.35.3-00108-g29117d2", "rm -rf /lib/modules/2.6.35.3-00108-g29117d2/"},
    {"2.6.35.3-00131-gbe8c2d2", "rm -rf /lib/modules/2.6.35.3-00131-gbe8c2d2/"},
    {"2.6.35.3-00225-gcb58267", "rm -rf /lib/modules/2.6.35.3-00225-gcb58267/"},
    {"2.6.35.3-00227-geccd148", "rm -rf /lib/modules/2.6.35.3-00227-geccd148/"},
};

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

// An older library removed when its newer version is present.
struct SupersededLibrary {
  const char* newerVersion;
  const char* olderFiles[2];
};

constexpr SupersededLibrary kSupersededLibraries[] = {
    {"/usr/lib/libqmi-glib.so.5.2.0",
     {"/usr/lib/libqmi-glib.so.1", "/usr/lib/libqmi-glib.so.1.3.0"}},
    {"/usr/lib/libgio-2.0.so.0.3600.4", {"/usr/lib/libgio-2.0.so.0.3200.4", nullptr}},
    {"/usr/lib/libglib-2.0.so.0.3600.4", {"/usr/lib/libglib-2.0.so.0.3200.4", nullptr}},
};

constexpr const char* kExtraPrograms[] = {"/usr/sbin/bgpd", "/usr/sbin/tcpdump", "/usr/bin/minicom",
                                          "/usr/bin/rsync"};

void PrintLine(const char* line) { std::cout << line << std::endl; }

// The outcomes of commands and removals made to free space are not examined:
// the policy judges them by measuring again.
void RunCommand(const char* commandLine) {
  const int status = std::system(commandLine);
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
  RunCommand("rm -rf /usr/share/gtk-doc");
  // Left here by an earlier run's package stage.
  RemovePath("/tmp/filesystem.db");
  RemovePath("/tmp/fs-validator");
  // A kernel image cut short by a failed attempt can be most of the space
  // the next attempt needs.
  RemovePath("/tmp/kernel_image");
}

void CleanupOrmel::ClearKernelModules() {
  PrintLine("Clearing unused kernel modules");
  for (const KernelModules& kernel : kKernelModules) {
    bool matches = true;
    // A failed probe keeps the directory: it might be the running kernel's.
    if (utils::MatchesKernelVersion(kernel.probeText, matches) && !matches) {
      RunCommand(kernel.removeCommand);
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
  RunCommand("rm -rf /usr/share/snmp");
  RunCommand("rm -rf /usr/share/glib-2.0");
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
