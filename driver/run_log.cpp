/*
 * Sends each line to the system log and keeps the latest in one static buffer. LastRunLine returns
 * a pointer into it, so the next LogRunLine or ForgetRunLines changes the text.
 */
#include "driver/run_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qv::upgrader {

namespace {

char lastLine[kLastLineBytes + 1] = "";

}  // namespace

void LogRunLine(int priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  // vsyslog uses up its list, so the second formatting needs a copy.
  va_copy(copy, arguments);
  vsyslog(priority, format, arguments);
  va_end(arguments);
  std::vsnprintf(lastLine, sizeof lastLine, format, copy);
  va_end(copy);
  const std::size_t length = std::strlen(lastLine);
  if (length != 0 && lastLine[length - 1] == '\n') lastLine[length - 1] = '\0';
}

const char* LastRunLine() { return lastLine; }

void ForgetRunLines() { lastLine[0] = '\0'; }

}  // namespace qv::upgrader
