// Finding and removing the oldest rotated, compressed log of each of the
// device's three log sources:
//   home logs           "/home/logs/log-%05d.txt.gz"  numbers 0, 1, ... 999
//   messages rotations  "/var/log/messages.%d.gz"     numbers 50, 49, ... 1
//   syslog rotations    "/var/log/syslog.%d.gz"       numbers 50, 49, ... 1
// The first present name in that order is the source's oldest file. A name
// counts as present when it is, after links are followed, a regular file; no
// other names (live logs, numbers out of range) are ever considered. A
// finder and the remover of the same source pick the same file when nothing
// changes between the two calls.
#pragma once

#include <string>

namespace qv::upgrader::cleanup::utils {

enum class LogSource { HomeLogs, VarLogMessages, VarLogSyslog };

// How many candidate names the three sources have together (1000 + 50 + 50).
constexpr unsigned kLogCandidateNameCount = 1100;

// Stores in `path` the name of the oldest present file of `source` and
// returns true; false (and `path` untouched) when the source holds none.
bool EarliestLogFileName(LogSource source, std::string& path);

// True when the source holds a file; then `modificationTime` is set to the
// oldest file's modification time (0 when it cannot be read). On false,
// `modificationTime` is not written.
bool FindEarliestHomeLogTime(long& modificationTime);
bool FindEarliestVarLogMessageTime(long& modificationTime);
bool FindEarliestVarLogSyslogTime(long& modificationTime);

// True when the source held a file; then its oldest file was unlinked. The
// outcome of the unlink is not examined: the result is true even when it
// failed, and the same file is found again by the next search.
bool UnlinkEarliestHomeLogFile();
bool UnlinkEarliestVarLogMessage();
bool UnlinkEarliestVarLogSyslogTime();

}  // namespace qv::upgrader::cleanup::utils
