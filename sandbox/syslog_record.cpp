/*
 * Splits a datagram from left to right into priority, optional timestamp, identity and message,
 * with one position moving past each part.
 */
#include "sandbox/syslog_record.h"

namespace qv::sandbox {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "Mmm dd hh:mm:ss " (the day padded with a space), 16 bytes.
bool HasTimestampAt(const std::string& text, size_t at) {
  // All 16 bytes must be present before the fixed indexes below are read.
  if (text.size() < at + 16) return false;
  const char* t = text.data() + at;
  return t[3] == ' ' && (t[4] == ' ' || IsDigit(t[4])) && IsDigit(t[5]) && t[6] == ' ' &&
         IsDigit(t[7]) && IsDigit(t[8]) && t[9] == ':' && IsDigit(t[10]) && IsDigit(t[11]) &&
         t[12] == ':' && IsDigit(t[13]) && IsDigit(t[14]) && t[15] == ' ';
}

}  // namespace

bool ParseSyslogDatagram(const std::string& datagram, SyslogRecord& record) {
  // Clears what an earlier datagram left, so the early returns need only set the message.
  record = SyslogRecord{};
  size_t position = 1;
  int priority = 0;
  if (datagram.empty() || datagram[0] != '<') {
    record.message = datagram;
    return false;
  }
  // Stopping at position 5 allows four digits at most: in "<12345>" the next byte is '5', not '>',
  // and the datagram is refused.
  while (position < datagram.size() && IsDigit(datagram[position]) && position < 5) {
    priority = priority * 10 + (datagram[position] - '0');
    ++position;
  }
  if (position == 1 || position >= datagram.size() || datagram[position] != '>') {
    record.message = datagram;
    return false;
  }
  record.priority = priority;
  ++position;
  if (HasTimestampAt(datagram, position)) position += 16;
  // The first ": " separates, so later ones stay in the message: "upgrader: Upg: V0.0.1" has the
  // identity "upgrader".
  const size_t separator = datagram.find(": ", position);
  if (separator == std::string::npos) {
    record.message = datagram.substr(position);
    return true;
  }
  record.identity = datagram.substr(position, separator - position);
  record.message = datagram.substr(separator + 2);
  return true;
}

}  // namespace qv::sandbox
