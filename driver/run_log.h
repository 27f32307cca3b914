// The run's lines for the system log, and the last of them, which the
// outcome record carries as its message. The line is kept in a buffer of
// the program's own, so that keeping it allocates nothing.
#pragma once

namespace qv::upgrader {

// The longest message kept: enough for any line of the run, and small
// enough that the record, each byte escaped, fits the 4 KiB a next run reads.
constexpr unsigned kLastLineBytes = 800;

// syslog(priority, format, ...), and the line kept as the last one (without
// its line end, cut to kLastLineBytes).
void LogRunLine(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The last line kept since the start or the last ForgetRunLines; "" for none.
const char* LastRunLine();
void ForgetRunLines();

}  // namespace qv::upgrader
