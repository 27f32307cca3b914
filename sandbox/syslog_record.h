// Decoding of the datagrams that programs in the device send to /dev/log.
#pragma once

#include <string>

#include "sandbox/device_sandbox.h"

namespace qv::sandbox {

// Parses "<N>Mmm dd hh:mm:ss identity: message" as glibc's syslog() sends
// it. The timestamp is skipped when it has that shape; the message keeps its
// bytes exactly, a trailing newline included. False when the datagram does
// not start with "<N>" (then `record` holds the whole datagram as message).
bool ParseSyslogDatagram(const std::string& datagram, SyslogRecord& record);

}  // namespace qv::sandbox
