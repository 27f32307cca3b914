// The record files that the device's stand-in programs append to, and the
// one format they share with the code that reads them back.
//
// A record file is a sequence of records, each written with a single
// write() to a descriptor opened with O_APPEND, so records of processes
// running at the same time never interleave. One record is
//   <decimal length of payload> ':' <payload bytes> '\n'
// The payload is raw bytes. For a list of arguments, each argument is
// followed by one NUL byte (arguments cannot hold NUL themselves).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv::sandbox {

// Inside the device: where the stand-ins keep their records. It lies on the
// record mount, so records never change the free space of "/".
inline constexpr const char kDeviceRecordDirectory[] = "/.sandbox-records";
inline constexpr const char kStandInRecordDirectory[] = "/.sandbox-records/.sandbox";
inline constexpr const char kShellRecordFile[] = "/.sandbox-records/.sandbox/shell";
inline constexpr const char kPkillRecordFile[] = "/.sandbox-records/.sandbox/pkill";
inline constexpr const char kWatchdogRecordFile[] = "/.sandbox-records/.sandbox/watchdog";
inline constexpr const char kStandInRecordSubdirectory[] = ".sandbox";

// Busybox's shell as the recording /bin/sh hands over to it: a link whose
// name is "sh", so the shell runs under the name "sh" as on the device.
inline constexpr const char kBusyboxShellPath[] = "/lib/sandbox/sh";

// Frames `payload` as one record.
inline std::string EncodeRecord(const std::string& payload) {
  return std::to_string(payload.size()) + ":" + payload + "\n";
}

// Payload of an argument list: each argument followed by NUL.
inline std::string EncodeArguments(const std::vector<std::string>& arguments) {
  std::string payload;
  for (const std::string& argument : arguments) {
    payload += argument;
    payload.push_back('\0');
  }
  return payload;
}

// Splits the bytes of a record file into payloads. False when the file is
// damaged (then `payloads` holds the records before the damage).
inline bool DecodeRecords(const std::string& bytes, std::vector<std::string>& payloads) {
  size_t position = 0;
  while (position < bytes.size()) {
    const size_t colon = bytes.find(':', position);
    if (colon == std::string::npos || colon == position || colon - position > 12) return false;
    size_t length = 0;
    for (size_t i = position; i < colon; ++i) {
      if (bytes[i] < '0' || bytes[i] > '9') return false;
      length = length * 10 + static_cast<size_t>(bytes[i] - '0');
    }
    const size_t start = colon + 1;
    if (length > bytes.size() - start || start + length >= bytes.size() ||
        bytes[start + length] != '\n') {
      return false;
    }
    payloads.push_back(bytes.substr(start, length));
    position = start + length + 1;
  }
  return true;
}

// The arguments held in a payload made by EncodeArguments.
inline std::vector<std::string> DecodeArguments(const std::string& payload) {
  std::vector<std::string> arguments;
  size_t position = 0;
  while (position < payload.size()) {
    size_t end = payload.find('\0', position);
    if (end == std::string::npos) end = payload.size();
    arguments.push_back(payload.substr(position, end - position));
    position = end + 1;
  }
  return arguments;
}

}  // namespace qv::sandbox
