/*
 * Turns a finished RunResult into text, either a sectioned report for people or one JSON document
 * for programs. Both formatters walk the same result and share the helpers that filter the
 * sandbox's own files, name entry types and print modes in octal. The report passes most recorded
 * texts through Escape so that control bytes stay visible on one line, whereas JSON leaves quoting
 * to the library. Neither formatter changes the result or keeps state between calls.
 */
#include "sandbox/launcher/result_printer.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qv::sandbox::launcher {
namespace {

// Directories are matched by name or by a prefix ending in a slash, so "/bin/sh" matches but
// "/binary" does not. "/lib64" needs its own test because it does not begin with "/lib/". In /sbin
// and /usr/bin just the one file is hidden, so other files there stay in the tree.
bool IsSandboxFile(const std::string& path) {
  return path == "/bin" || path.compare(0, 5, "/bin/") == 0 || path == "/lib" ||
         path.compare(0, 5, "/lib/") == 0 || path == "/lib64" ||
         path.compare(0, 7, "/lib64/") == 0 || path == "/sbin/watchdog" || path == "/usr/bin/pkill";
}

const char* TypeLetter(EntryType type) {
  switch (type) {
    case EntryType::File:
      return "f";
    case EntryType::Directory:
      return "d";
    case EntryType::Symlink:
      return "l";
    case EntryType::Other:
      return "?";
  }
  // Reached for a value outside the enumerators, which a cast from a number can produce.
  return "?";
}

// Pads to four digits, so 0644 gives "0644" and 01777 gives "1777". A 32-bit value needs at most
// 11 octal digits, which fits the buffer.
std::string Octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// Quotes each argument so that empty ones and ones with blanks can be told apart: {"-9", "", "a
// b"} gives "-9" "" "a b". The quotes also make the text non-empty after the first argument, so
// the separator test holds even when that argument is empty.
std::string JoinArguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (const std::string& argument : arguments) {
    if (!joined.empty()) joined += ' ';
    joined += '"' + Escape(argument) + '"';
  }
  return joined;
}

std::string Status(const RunResult& result) {
  // The timeout is tested first, so it is reported whatever the exit and signal fields hold.
  if (result.timedOut) return "timed out (the device was killed)";
  if (result.exited) return "exited with status " + std::to_string(result.exitStatus);
  return "killed by signal " + std::to_string(result.termSignal);
}

}  // namespace

std::string Escape(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    // Where char is signed, 0xff would be -1: it would print as ffffffff instead of ff.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c == '\\') {
      // Doubling the backslash keeps the output unambiguous: a real newline shows as \n, while a
      // backslash followed by n shows as \\n.
      text += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    } else {
      text += c;
    }
  }
  return text;
}

std::string FormatReport(const RunResult& result, bool fullTree) {
  std::ostringstream out;
  out << "status: " << Status(result) << "\n";
  out << "--- syslog (" << result.syslog.size() << ")\n";
  for (const SyslogRecord& record : result.syslog) {
    out << "<" << record.priority << "> " << Escape(record.identity) << ": "
        << Escape(record.message) << "\n";
  }
  out << "--- shell commands (" << result.shellCommands.size() << ")\n";
  for (const std::string& command : result.shellCommands) out << Escape(command) << "\n";
  out << "--- pkill calls (" << result.pkillCalls.size() << ")\n";
  for (const auto& call : result.pkillCalls) out << "pkill " << JoinArguments(call) << "\n";
  out << "--- watchdog calls (" << result.watchdogCalls.size() << ")\n";
  for (const auto& call : result.watchdogCalls) out << "watchdog " << JoinArguments(call) << "\n";
  // Program output is copied unescaped to stay readable; the byte count in the heading tells how
  // much of what follows belongs to it.
  out << "--- stdout (" << result.standardOutput.size() << " bytes)\n" << result.standardOutput;
  // Added just when the output lacks a final newline, so that the next heading starts on its own
  // line. The count above does not include it.
  if (!result.standardOutput.empty() && result.standardOutput.back() != '\n') out << "\n";
  out << "--- stderr (" << result.standardError.size() << " bytes)\n" << result.standardError;
  if (!result.standardError.empty() && result.standardError.back() != '\n') out << "\n";
  out << "--- records (" << result.records.size() << ")\n";
  for (const auto& record : result.records) {
    out << record.first << ": \"" << Escape(record.second) << "\"\n";
  }
  out << "--- mounts\n";
  for (const MountState& mount : result.finalMounts) {
    out << mount.mountPoint << " " << mount.fsType << " " << mount.options << "\n";
  }
  out << "--- free space on / after the run: " << result.rootFreeBytesAfter << " bytes\n";
  out << "--- final tree\n";
  for (const FileState& file : result.finalTree) {
    if (!fullTree && IsSandboxFile(file.path)) continue;
    out << TypeLetter(file.type) << " " << Octal(file.mode) << " ";
    if (file.type == EntryType::File) out << file.size << " ";
    out << Escape(file.path);
    if (file.type == EntryType::Symlink) out << " -> " << Escape(file.linkTarget);
    out << "\n";
  }
  return out.str();
}

std::string FormatJson(const RunResult& result, bool fullTree) {
  using Json = nlohmann::json;
  Json document;
  document["exited"] = result.exited;
  document["exitStatus"] = result.exitStatus;
  document["termSignal"] = result.termSignal;
  document["timedOut"] = result.timedOut;
  document["standardOutput"] = result.standardOutput;
  document["standardError"] = result.standardError;
  document["shellCommands"] = result.shellCommands;
  // Set explicitly because an untouched value would be printed as null, not as an empty array,
  // when there is no syslog.
  document["syslog"] = Json::array();
  for (const SyslogRecord& record : result.syslog) {
    document["syslog"].push_back({{"priority", record.priority},
                                  {"identity", record.identity},
                                  {"message", record.message}});
  }
  document["pkillCalls"] = result.pkillCalls;
  document["watchdogCalls"] = result.watchdogCalls;
  document["records"] = Json::object();
  // Names become object keys, so a later record replaces an earlier one of the same name.
  for (const auto& record : result.records) document["records"][record.first] = record.second;
  document["rootFreeBytesAfter"] = result.rootFreeBytesAfter;
  document["finalMounts"] = Json::array();
  for (const MountState& mount : result.finalMounts) {
    document["finalMounts"].push_back(
        {{"mountPoint", mount.mountPoint}, {"fsType", mount.fsType}, {"options", mount.options}});
  }
  document["finalTree"] = Json::array();
  for (const FileState& file : result.finalTree) {
    if (!fullTree && IsSandboxFile(file.path)) continue;
    // The mode is an octal string, as in the report, since a JSON number would show 0644 as 420.
    // Unlike the report, the size is given for all entry types.
    Json item = {{"path", file.path},
                 {"type", TypeLetter(file.type)},
                 {"mode", Octal(file.mode)},
                 {"size", file.size},
                 {"modificationTime", file.modificationTime}};
    if (file.type == EntryType::Symlink) item["linkTarget"] = file.linkTarget;
    if (file.type == EntryType::File) item["contents"] = file.contents;
    document["finalTree"].push_back(item);
  }
  // Recorded texts may hold bytes that are not valid UTF-8, on which dump would throw by default.
  // The replace handler puts U+FFFD in their place, so such bytes cannot be recovered from the
  // JSON.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace qv::sandbox::launcher
