/*
 * Fills a LauncherOptions from the command line, and its DeviceLayout also from JSON text.
 * ParseLauncherOptions builds a table of options whose callbacks write straight into the caller's
 * structure as the arguments are read, so their order matters: a later value replaces an earlier
 * one, and options that refine an entry need it declared before them. The --layout callback passes
 * its file to ParseSpecJson, which overlays the same layout through FieldReader's type checks.
 * Failures travel back as false with a message in `error`, and the structure may by then be partly
 * filled.
 */
#include "sandbox/launcher/launcher_options.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <type_traits>

#include "cli/command_line.h"
#include "cli/option_table.h"

namespace qv::sandbox::launcher {
namespace {

using Json = nlohmann::json;

// Compares paths as plain text, so "/a" and "/a/" are different entries, and with a repeated path
// the earliest one is returned. The pointer leads into the vector and is good only until the next
// entry is added.
DeviceEntry* FindEntry(DeviceLayout& layout, const std::string& path) {
  for (DeviceEntry& entry : layout.entries) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

// Modes are written in octal: "0644" or "644" in a string, or a JSON number.
bool ModeFromJson(const Json& value, unsigned& mode) {
  uint64_t parsed = 0;
  std::string ignored;  // the caller names the field
  // A JSON number is taken by its value, not by its digits: 420 is 0644, while 644 would be 01204.
  // Only a string is read as octal, so "0644" and "644" both give 420. Negative and fractional
  // numbers are neither unsigned nor strings and are refused.
  if (value.is_number_unsigned()) {
    parsed = value.get<uint64_t>();
  } else if (!value.is_string() ||
             !cli::ParseOctal(value.get<std::string>(), 07777, parsed, ignored)) {
    return false;
  }
  // Numbers have had no range check yet. Comparing the 64-bit value before the cast keeps a huge
  // number from being cut down to a mode that looks valid.
  if (parsed > 07777) return false;
  mode = static_cast<unsigned>(parsed);
  return true;
}

// Typed reads of one field of a layout object. Each names the field (and
// the entry it belongs to) when the value has the wrong type.
class FieldReader {
 public:
  // Keeps a reference to `fields`, not a copy, so the JSON object must outlive the reader. The
  // context is put directly in front of each message and therefore brings its own separator, as in
  // "layout: ".
  FieldReader(const Json& fields, std::string context)
      : object(fields), where(std::move(context)) {}

  // False with `error` set when the object holds a key outside `known`.
  bool OnlyKnownKeys(std::initializer_list<const char*> known, std::string& error) const {
    for (const auto& item : object.items()) {
      bool isKnown = false;
      for (const char* key : known) isKnown = isKnown || item.key() == key;
      if (!isKnown) {
        error = where + "unknown key \"" + item.key() + "\"";
        return false;
      }
    }
    return true;
  }

  bool Has(const char* key) const { return object.contains(key); }
  // The contains test has to come first, since operator[] on a const object requires the key to
  // exist. Null matters to the fields where it means "none", as opposed to an absent key, which
  // leaves the value alone.
  bool IsNull(const char* key) const { return object.contains(key) && object[key].is_null(); }

  // An absent key counts as success and leaves `value` as it was, which is how defaults and
  // earlier options survive. Types are checked before get, because the library would otherwise
  // convert between numbers on its own, for example 1.5 to 1. `value` is written only after the
  // check has passed.
  template <typename T>
  bool Read(const char* key, T& value, std::string& error) const {
    if (!object.contains(key)) return true;
    const Json& item = object[key];
    bool fits = false;
    if constexpr (std::is_same_v<T, bool>) {
      fits = item.is_boolean();
    } else if constexpr (std::is_same_v<T, std::string>) {
      fits = item.is_string();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      fits = item.is_array() &&
             std::all_of(item.begin(), item.end(), [](const Json& e) { return e.is_string(); });
    } else if constexpr (std::is_signed_v<T>) {
      fits = item.is_number_integer() && item.get<int64_t>() >= std::numeric_limits<T>::min() &&
             item.get<int64_t>() <= std::numeric_limits<T>::max();
    } else {
      // The parser stores an integer as unsigned only when it has no minus sign, so -1 fails the
      // first test. The second keeps a value too large for T from being narrowed: for a 32-bit T,
      // 4294967295 fits and 4294967296 does not.
      fits = item.is_number_unsigned() && item.get<uint64_t>() <= std::numeric_limits<T>::max();
    }
    if (!fits) {
      error = where + "\"" + key + "\" must be " + Expected<T>() + ", not " + item.dump();
      return false;
    }
    value = item.get<T>();
    return true;
  }

 private:
  template <typename T>
  static const char* Expected() {
    // The tests run in the same order as the branches in Read, and both must change together when
    // a type is added. A type that matches none of them is described as an unsigned integer.
    if constexpr (std::is_same_v<T, bool>) return "true or false";
    if constexpr (std::is_same_v<T, std::string>) return "a string";
    if constexpr (std::is_same_v<T, std::vector<std::string>>) return "an array of strings";
    if constexpr (std::is_signed_v<T>) return "an integer";
    return "an unsigned integer";
  }

  const Json& object;
  std::string where;
};

// Builds one entry from its JSON object. The path is checked before the reader exists because
// every later message names the entry by it. On failure `entry` may be half filled, and the caller
// drops it.
bool EntryFromJson(const Json& item, DeviceEntry& entry, std::string& error) {
  if (!item.is_object() || !item.contains("path") || !item["path"].is_string()) {
    error = "every entry needs a \"path\"";
    return false;
  }
  const std::string path = item["path"].get<std::string>();
  const FieldReader fields(item, "entry " + path + ": ");
  if (!fields.OnlyKnownKeys({"type", "path", "contents", "hostSource", "size", "target", "mode",
                             "modificationTime", "immovable"},
                            error)) {
    return false;
  }
  std::string type = "file";
  std::string contents, hostSource, target;
  // All four strings are read whatever the type is, so a value of the wrong JSON type is refused
  // even where the entry's type makes no use of it. An object without "type" is a file.
  if (!fields.Read("type", type, error) || !fields.Read("contents", contents, error) ||
      !fields.Read("hostSource", hostSource, error) || !fields.Read("target", target, error)) {
    return false;
  }
  if (type == "file") {
    entry = DeviceEntry::File(path, contents);
    entry.hostSource = hostSource;
    // The size is set only when the key is present, so a file without one keeps what
    // DeviceEntry::File gave it, and an explicit 0 still counts as a size.
    if (fields.Has("size")) {
      uint64_t size = 0;
      if (!fields.Read("size", size, error)) return false;
      entry.size = size;
    }
  } else if (type == "directory") {
    entry = DeviceEntry::Directory(path);
  } else if (type == "symlink") {
    entry = DeviceEntry::Symlink(path, target);
  } else {
    error = "entry " + path + ": type must be file, directory or symlink";
    return false;
  }
  // Mode, modification time and immovable come after the branches above because each of those
  // assigns a whole new entry. Set any earlier, they would be overwritten. Without the key, the
  // entry keeps the mode its factory chose.
  if (item.contains("mode") && !ModeFromJson(item["mode"], entry.mode)) {
    error = "entry " + path + ": bad mode";
    return false;
  }
  if (fields.Has("modificationTime")) {
    long seconds = 0;
    if (!fields.Read("modificationTime", seconds, error)) return false;
    entry.modificationTime = seconds;
  }
  return fields.Read("immovable", entry.immovable, error);
}

using cli::Option;

// Splits "LEFT=RIGHT" for the options that take one.
using AssignmentApply =
    std::function<bool(const std::string& left, const std::string& right, std::string& error)>;
// Cuts at the first equals sign, so the right side may hold more of them: "/etc/conf=a=b" gives
// "/etc/conf" and "a=b". The left side therefore cannot contain one and must not be empty, while
// the right side may be. Name and callback are captured by copy because the option outlives this
// call.
Option AssignmentOption(const std::string& name, AssignmentApply apply) {
  return {name, true, 0, [name, apply](const std::string& value, std::string& error) {
            const size_t equals = value.find('=');
            if (equals == std::string::npos || equals == 0) {
              error = "--" + name + " needs NAME=VALUE, got " + value;
              return false;
            }
            return apply(value.substr(0, equals), value.substr(equals + 1), error);
          }};
}

// Swaps the parser's own message for one that names the option. It is shared by the plain byte
// options and by --sized, whose size is only the right half of the argument.
bool ByteCountOption(const std::string& name, const std::string& text, uint64_t& bytes,
                     std::string& error) {
  std::string ignored;  // the message below names the option, as the others do
  if (cli::ParseByteCount(text, bytes, ignored)) return true;
  error = "--" + name + ": bad byte count " + text;
  return false;
}

// `maximum` bounds the number in 64 bits. Callers pick one that fits the field they cast to
// afterwards, such as 07777 for a mode, and a new caller has to do the same.
bool NumberOption(const std::string& name, const std::string& text, bool octal, uint64_t maximum,
                  uint64_t& number, std::string& error) {
  std::string ignored;
  if (octal ? cli::ParseOctal(text, maximum, number, ignored)
            : cli::ParseUnsigned(text, maximum, number, ignored))
    return true;
  error = "--" + name + ": bad number " + text;
  return false;
}

// Every option of the launcher, acting on `options` (and `argv0`, which
// needs the device path that may come after it).
std::vector<Option> LauncherOptionTable(LauncherOptions& options, std::string& argv0) {
  // The callbacks hold references to `options`, its layout and `argv0`, so all of these must live
  // as long as the table is used. The small helpers below are local to this call, which is why the
  // options that need entryFor capture it by copy.
  DeviceLayout& layout = options.layout;
  const auto flag = [](const char* name, std::function<void()> set) {
    return Option{name, false, 0, [set](const std::string&, std::string&) {
                    set();
                    return true;
                  }};
  };
  const auto text = [](const char* name, std::function<void(const std::string&)> set) {
    return Option{name, true, 0, [set](const std::string& value, std::string&) {
                    set(value);
                    return true;
                  }};
  };
  const auto bytes = [](const char* name, std::function<void(uint64_t)> set) {
    // The init-capture turns the character pointer into a string the callback owns, since
    // ByteCountOption needs the name again when a value turns out bad.
    return Option{name, true, 0,
                  [name = std::string(name), set](const std::string& value, std::string& error) {
                    uint64_t number = 0;
                    if (!ByteCountOption(name, value, number, error)) return false;
                    set(number);
                    return true;
                  }};
  };
  // Gives null with `error` already set when the path is unknown. Callers use the pointer at once
  // and do not keep it, because a later option may add an entry and move the vector's storage.
  const auto entryFor = [&layout](const std::string& path, std::string& error) {
    DeviceEntry* entry = FindEntry(layout, path);
    if (entry == nullptr) error = "no entry " + path + " declared before";
    return entry;
  };
  return {
      flag("help", [&options] { options.help = true; }),
      flag("json", [&options] { options.json = true; }),
      flag("full-tree", [&options] { options.fullTree = true; }),
      flag("no-ramdisk-mount", [&layout] { layout.ramdiskMounted = false; }),
      flag("no-ramdisk",
           [&layout] {
             // Clears the mount flag as well, so the layout never asks for a mount on a directory
             // that this option has just removed. Only a --layout given later can set the two
             // flags again.
             layout.ramdiskMounted = false;
             layout.ramdiskPresent = false;
           }),
      flag("kernel-missing", [&layout] { layout.kernelVersion.reset(); }),
      flag("kernel-unopenable", [&layout] { layout.procVersionUnopenable = true; }),
      {"layout", true, 0,
       [&layout](const std::string& path, std::string& error) {
         // The file is applied at its place among the options: what comes before it can be
         // overwritten by the keys it holds, and what comes after refines it. An entry from the
         // file can therefore be the target of a later --mode or --immovable.
         std::ifstream in(path, std::ios::binary);
         std::ostringstream contents;
         contents << in.rdbuf();
         // A file that could not be opened leaves the stream failed, so one test after the copy is
         // enough. An empty file passes here and is refused by ParseSpecJson, because empty text
         // is not valid JSON.
         if (!in) {
           error = "cannot read layout file " + path;
           return false;
         }
         return ParseSpecJson(contents.str(), layout, error);
       }},
      bytes("root-size", [&layout](uint64_t n) { layout.rootSizeBytes = n; }),
      bytes("free", [&layout](uint64_t n) { layout.rootFreeBytes = n; }),
      bytes("ramdisk-size", [&layout](uint64_t n) { layout.ramdiskSizeBytes = n; }),
      text("kernel", [&layout](const std::string& v) { layout.kernelVersion = v; }),
      text(
          "dir",
          [&layout](const std::string& v) { layout.entries.push_back(DeviceEntry::Directory(v)); }),
      {"immovable", true, 0,
       [entryFor](const std::string& path, std::string& error) {
         DeviceEntry* entry = entryFor(path, error);
         if (entry != nullptr) entry->immovable = true;
         return entry != nullptr;
       }},
      text("background",
           [&layout](const std::string& v) { layout.backgroundCommands.push_back(v); }),
      {"ready", true, 0,
       [&layout](const std::string& file, std::string& error) {
         if (layout.backgroundCommands.empty()) {
           error = "--ready belongs to a --background command before it";
           return false;
         }
         // Ready files pair with commands by index, and the resize fills the gap for commands that
         // named none. With two commands and only the second followed by "--ready /run/b", the
         // list becomes "", "/run/b". A second --ready for the same command replaces the first.
         // Commands added later without one leave this list shorter than the commands.
         layout.backgroundReadyFiles.resize(layout.backgroundCommands.size());
         layout.backgroundReadyFiles.back() = file;
         return true;
       }},
      {"ramdisk-mode", true, 0,
       [&layout](const std::string& value, std::string& error) {
         uint64_t number = 0;
         if (!NumberOption("ramdisk-mode", value, true, 07777, number, error)) return false;
         layout.ramdiskMode = static_cast<unsigned>(number);
         return true;
       }},
      {"ramdisk-owner", true, 0,
       [&layout](const std::string& value, std::string& error) {
         const size_t colon = value.find(':');
         uint64_t uid = 0;
         uint64_t gid = 0;
         if (colon == std::string::npos) {
           error = "--ramdisk-owner needs UID:GID, got " + value;
           return false;
         }
         // Both halves are parsed into locals first, so a bad group does not leave the new owner
         // beside the old group. "1000:50" sets uid 1000 and gid 50.
         if (!NumberOption("ramdisk-owner", value.substr(0, colon), false, 65535, uid, error) ||
             !NumberOption("ramdisk-owner", value.substr(colon + 1), false, 65535, gid, error)) {
           return false;
         }
         layout.ramdiskUid = static_cast<unsigned>(uid);
         layout.ramdiskGid = static_cast<unsigned>(gid);
         return true;
       }},
      {"umask", true, 0,
       [&layout](const std::string& value, std::string& error) {
         uint64_t number = 0;
         if (!NumberOption("umask", value, true, 0777, number, error)) return false;
         layout.umask = static_cast<unsigned>(number);
         return true;
       }},
      {"timeout", true, 0,
       [&layout](const std::string& value, std::string& error) {
         uint64_t number = 0;
         if (!NumberOption("timeout", value, false, 100000, number, error)) return false;
         layout.timeoutSeconds = static_cast<unsigned>(number);
         return true;
       }},
      text("device-path", [&options](const std::string& v) { options.program.devicePath = v; }),
      text("argv0", [&argv0](const std::string& v) { argv0 = v; }),
      text("emulator", [&options](const std::string& v) { options.program.emulatorHostPath = v; }),
      AssignmentOption(
          "file",
          [&layout](const std::string& path, const std::string& contents, std::string&) {
            layout.entries.push_back(DeviceEntry::File(path, contents));
            return true;
          }),
      AssignmentOption("host-file",
                       [&layout](const std::string& path, const std::string& host, std::string&) {
                         layout.entries.push_back(DeviceEntry::HostFile(path, host));
                         return true;
                       }),
      AssignmentOption(
          "sized",
          [&layout](const std::string& path, const std::string& size, std::string& error) {
            uint64_t number = 0;
            if (!ByteCountOption("sized", size, number, error)) return false;
            layout.entries.push_back(DeviceEntry::SizedFile(path, number));
            return true;
          }),
      AssignmentOption("symlink",
                       [&layout](const std::string& path, const std::string& target, std::string&) {
                         layout.entries.push_back(DeviceEntry::Symlink(path, target));
                         return true;
                       }),
      AssignmentOption(
          "mode",
          [entryFor](const std::string& path, const std::string& mode, std::string& error) {
            DeviceEntry* entry = entryFor(path, error);
            uint64_t number = 0;
            // The null test comes first so that NumberOption does not run for an unknown path and
            // replace the "no entry" message with one of its own.
            if (entry == nullptr || !NumberOption("mode", mode, true, 07777, number, error))
              return false;
            entry->mode = static_cast<unsigned>(number);
            return true;
          }),
      AssignmentOption(
          "mtime",
          [entryFor](const std::string& path, const std::string& seconds, std::string& error) {
            DeviceEntry* entry = entryFor(path, error);
            uint64_t number = 0;
            // The limit is LONG_MAX because the unsigned number is cast to long below, where a
            // larger one would not fit. Times before 1970 can be given only through the JSON
            // field, which is read as a signed value.
            if (entry == nullptr || !NumberOption("mtime", seconds, false,
                                                  static_cast<uint64_t>(LONG_MAX), number, error))
              return false;
            entry->modificationTime = static_cast<long>(number);
            return true;
          }),
      AssignmentOption("extra",
                       [&options](const std::string& host, const std::string& path, std::string&) {
                         // Here the host path is on the left, the reverse of --host-file, where
                         // the device path comes first. As the split is at the first equals sign,
                         // it is the host path that cannot contain one.
                         options.program.extraFiles.emplace_back(host, path);
                         return true;
                       }),
  };
}

}  // namespace

// Overlays the JSON on a layout that may already hold values. Keys that are present replace
// theirs, absent keys change nothing, and entries are appended to those already declared. Fields
// are written one after another, so after a failure the layout is partly updated and should not be
// used.
bool ParseSpecJson(const std::string& text, DeviceLayout& layout, std::string& error) {
  Json document;
  try {
    // Json::parse reports bad syntax by throwing, while callers here expect false and a message,
    // so the exception ends at this point.
    document = Json::parse(text);
  } catch (const std::exception& exception) {
    error = std::string("bad layout: ") + exception.what();
    return false;
  }
  if (!document.is_object()) {
    error = "the layout must be a JSON object";
    return false;
  }
  const FieldReader fields(document, "layout: ");
  if (!fields.OnlyKnownKeys(
          {"rootSizeBytes", "rootFreeBytes", "ramdiskMounted", "ramdiskPresent", "ramdiskSizeBytes",
           "ramdiskMode", "ramdiskUid", "ramdiskGid", "kernelVersion", "procVersionUnopenable",
           "umask", "timeoutSeconds", "backgroundCommands", "backgroundReadyFiles", "entries"},
          error)) {
    return false;
  }
  if (!fields.Read("rootSizeBytes", layout.rootSizeBytes, error)) return false;
  // Three cases: null clears the optional, a number sets it, and an absent key keeps what an
  // earlier option chose. Null must be caught before Read, which would refuse it as the wrong
  // type.
  if (fields.IsNull("rootFreeBytes")) {
    layout.rootFreeBytes.reset();
  } else if (fields.Has("rootFreeBytes")) {
    // Read picks its type check from the variable it fills, so the value goes through a plain
    // integer and not straight into the optional. The kernel version below takes the same detour
    // through a string.
    uint64_t free = 0;
    if (!fields.Read("rootFreeBytes", free, error)) return false;
    layout.rootFreeBytes = free;
  }
  if (fields.IsNull("kernelVersion")) {
    layout.kernelVersion.reset();
  } else if (fields.Has("kernelVersion")) {
    std::string version;
    if (!fields.Read("kernelVersion", version, error)) return false;
    layout.kernelVersion = version;
  }
  // Evaluation stops at the first bad field, so `error` names that one. Unlike the entries, the
  // two background lists are replaced as a whole, and they should be given together since a ready
  // file belongs to the command at the same index.
  if (!fields.Read("ramdiskMounted", layout.ramdiskMounted, error) ||
      !fields.Read("ramdiskPresent", layout.ramdiskPresent, error) ||
      !fields.Read("ramdiskSizeBytes", layout.ramdiskSizeBytes, error) ||
      !fields.Read("ramdiskUid", layout.ramdiskUid, error) ||
      !fields.Read("ramdiskGid", layout.ramdiskGid, error) ||
      !fields.Read("procVersionUnopenable", layout.procVersionUnopenable, error) ||
      !fields.Read("backgroundCommands", layout.backgroundCommands, error) ||
      !fields.Read("backgroundReadyFiles", layout.backgroundReadyFiles, error) ||
      !fields.Read("timeoutSeconds", layout.timeoutSeconds, error)) {
    return false;
  }
  // Modes and the umask bypass Read because they may be octal strings, which Read would refuse for
  // an unsigned field.
  if (document.contains("ramdiskMode") &&
      !ModeFromJson(document["ramdiskMode"], layout.ramdiskMode)) {
    error = "layout: bad ramdiskMode";
    return false;
  }
  if (document.contains("umask") && !ModeFromJson(document["umask"], layout.umask)) {
    error = "layout: bad umask";
    return false;
  }
  // The test for the key also matters because `document` is not const: operator[] on a missing key
  // would insert a null member, and the array check would then refuse a layout that simply has no
  // entries.
  if (document.contains("entries")) {
    if (!document["entries"].is_array()) {
      error = "layout: \"entries\" must be an array, not " + document["entries"].dump();
      return false;
    }
    // Entries are added in array order, and the first bad one ends the whole parse with the good
    // ones before it already in the layout.
    for (const Json& item : document["entries"]) {
      DeviceEntry entry;
      if (!EntryFromJson(item, entry, error)) return false;
      layout.entries.push_back(entry);
    }
  }
  return true;
}

// This text is kept by hand. A new option in the table, a new key in either OnlyKnownKeys list or
// a changed default has to be entered here too. The raw string ends at the first closing
// parenthesis directly followed by a double quote, so the text must not contain that pair.
std::string UsageText() {
  return R"(Usage: device-sandbox [OPTION]... [--] PROGRAM [ARGUMENT]...
Runs PROGRAM (a host file, copied in with its shared libraries) once in a
throwaway device: new mount and PID namespaces, a tmpfs root with a busybox
userland, a recording /bin/sh, pkill and watchdog stand-ins, a syslog socket
and a /proc/version of your choice. Prints the exit status, system log,
shell commands, pkill and watchdog calls, output, mounts and final tree.
Needs root.

Device:
  --layout FILE           read the device from a JSON file (options below
                          are applied after it)
  --root-size BYTES       size of "/" (default 256M); BYTES may end in K, M, G
  --free BYTES            leave exactly BYTES (whole 4 KiB blocks) free on "/"
  --ramdisk-size BYTES    size of the "/tmp/ramdisk" tmpfs (default 30M)
  --no-ramdisk-mount      "/tmp/ramdisk" is a plain directory
  --no-ramdisk            there is no "/tmp/ramdisk"
  --ramdisk-mode OCTAL    the mode of "/tmp/ramdisk" as delivered (default 0755)
  --ramdisk-owner UID:GID its owner and group (default 0:0)
  --kernel TEXT           the text of "/proc/version"
  --kernel-missing        there is no "/proc/version"
  --kernel-unopenable     "/proc/version" is there but cannot be opened
  --file PATH=TEXT        a file holding TEXT
  --host-file PATH=HOST   a file copied from the host file HOST
  --sized PATH=BYTES      a file of BYTES zero bytes (allocated)
  --dir PATH              a directory
  --symlink PATH=TARGET   a symbolic link
  --mode PATH=OCTAL       the mode of an entry declared before
  --mtime PATH=SECONDS    the modification time of an entry declared before
  --immovable PATH        an entry declared before cannot be removed
  --background COMMAND    start COMMAND through the shell before PROGRAM
  --ready FILE            wait until the last background command made FILE
  --umask OCTAL           the device's umask (default 022)
  --timeout SECONDS       kill the device after SECONDS (default 60)
Program:
  --device-path PATH      where PROGRAM is installed (default /usr/bin/upgrader)
  --argv0 NAME            argv[0] of PROGRAM (default: the device path)
  --emulator HOST         run PROGRAM under this emulator (e.g. qemu-arm-static)
  --extra HOST=PATH       also copy the host file HOST to PATH
Output:
  --json                  print the result as JSON (bytes that are not UTF-8
                          are replaced)
  --full-tree             list the sandbox's own files (/bin, /lib) too
  --help                  print this text

JSON layout fields: rootSizeBytes, rootFreeBytes, ramdiskMounted,
ramdiskPresent, ramdiskSizeBytes, ramdiskMode, ramdiskUid, ramdiskGid,
kernelVersion (null: missing),
procVersionUnopenable, umask, timeoutSeconds, backgroundCommands,
backgroundReadyFiles, entries: [{type: file|directory|symlink, path,
contents, hostSource, size, target, mode: "0644", modificationTime,
immovable}]. A key outside these, or a value of the wrong type, is refused
with the key's name.

Exit status: 0 when the program ran (whatever its own status), 1 when the
device could not be set up, 2 for a usage error.
)";
}

bool ParseLauncherOptions(const std::vector<std::string>& arguments, LauncherOptions& options,
                          std::string& error) {
  std::string argv0;
  // In the order given: later options refine entries declared before them.
  std::vector<std::string> positionals;
  // The table is a temporary that lives until this call returns, and its callbacks write to
  // `options` and `argv0` while the arguments are being read. EndOptions goes with the usage line,
  // where everything after PROGRAM belongs to the program.
  if (!cli::ParseOptions(arguments, LauncherOptionTable(options, argv0), positionals, error,
                         cli::Positionals::EndOptions))
    return false;
  // Comes before the check for a program so that --help works on its own. The program's fields are
  // then not filled in, and the caller must test `help` before running anything.
  if (options.help) return true;
  if (positionals.empty()) {
    error = "no program given";
    return false;
  }
  ProgramRun& program = options.program;
  program.hostPath = positionals.front();
  // Put together only after all options are read, since --device-path may follow --argv0. With
  // "--argv0 up prog -x" the host path is "prog" and argv is "up", "-x". An empty or missing
  // --argv0 falls back to the device path. The check above guarantees a first positional, so
  // begin() + 1 is at most end().
  program.argv = {argv0.empty() ? program.devicePath : argv0};
  program.argv.insert(program.argv.end(), positionals.begin() + 1, positionals.end());
  return true;
}

}  // namespace qv::sandbox::launcher
