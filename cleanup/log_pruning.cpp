#include "cleanup/log_pruning.h"

#include <unistd.h>

#include <cstdio>

#include "fileutil/file_checks.h"

namespace qv::upgrader::cleanup::utils {
namespace {

// One log source: names are prefix, number (zero-padded to `width` digits
// when width is not 0), suffix; numbers run from `first` to `last`, oldest
// file first.
struct LogSourceRow {
  LogSource source;
  const char* prefix;
  int width;
  const char* suffix;
  int first;
  int last;
};

constexpr LogSourceRow kLogSources[] = {
    {LogSource::HomeLogs, "/home/logs/log-", 5, ".txt.gz", 0, 999},
    {LogSource::VarLogMessages, "/var/log/messages.", 0, ".gz", 50, 1},
    {LogSource::VarLogSyslog, "/var/log/syslog.", 0, ".gz", 50, 1},
};

// Large enough for the longest name, "/home/logs/log-00999.txt.gz" (27).
constexpr size_t kNameCapacity = 32;

const LogSourceRow& RowOf(LogSource source) {
  for (const LogSourceRow& row : kLogSources) {
    if (row.source == source) return row;
  }
  return kLogSources[0];  // unreachable: every source has a row
}

bool FindEarliestTime(LogSource source, long& modificationTime) {
  std::string path;
  if (!EarliestLogFileName(source, path)) return false;
  modificationTime = qv::upgrader::utils::FileModificationTime(path);
  return true;
}

bool UnlinkEarliest(LogSource source) {
  std::string path;
  if (!EarliestLogFileName(source, path)) return false;
  // Not examined: the cleanup judges its removals by measuring again.
  ::unlink(path.c_str());
  return true;
}

}  // namespace

bool EarliestLogFileName(LogSource source, std::string& path) {
  const LogSourceRow& row = RowOf(source);
  const int step = row.first <= row.last ? 1 : -1;
  for (int number = row.first;; number += step) {
    char name[kNameCapacity];
    std::snprintf(name, sizeof name, "%s%0*d%s", row.prefix, row.width, number, row.suffix);
    if (qv::upgrader::utils::FileExists(name)) {
      path = name;
      return true;
    }
    if (number == row.last) return false;
  }
}

bool FindEarliestHomeLogTime(long& modificationTime) {
  return FindEarliestTime(LogSource::HomeLogs, modificationTime);
}

bool FindEarliestVarLogMessageTime(long& modificationTime) {
  return FindEarliestTime(LogSource::VarLogMessages, modificationTime);
}

bool FindEarliestVarLogSyslogTime(long& modificationTime) {
  return FindEarliestTime(LogSource::VarLogSyslog, modificationTime);
}

bool UnlinkEarliestHomeLogFile() { return UnlinkEarliest(LogSource::HomeLogs); }

bool UnlinkEarliestVarLogMessage() { return UnlinkEarliest(LogSource::VarLogMessages); }

bool UnlinkEarliestVarLogSyslogTime() { return UnlinkEarliest(LogSource::VarLogSyslog); }

}  // namespace qv::upgrader::cleanup::utils
