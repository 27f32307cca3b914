#include "sandbox/launcher/launcher_options.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <type_traits>

namespace qv::sandbox::launcher {
namespace {

using Json = nlohmann::json;

bool ParseNumber(const std::string& text, int base, uint64_t& value) {
  if (text.empty()) return false;
  size_t used = 0;
  try {
    value = std::stoull(text, &used, base);
  } catch (const std::exception&) {
    return false;
  }
  return used == text.size() && text[0] != '-';
}

bool SplitAssignment(const std::string& text, std::string& left, std::string& right) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  left = text.substr(0, equals);
  right = text.substr(equals + 1);
  return true;
}

DeviceEntry* FindEntry(DeviceLayout& layout, const std::string& path) {
  for (DeviceEntry& entry : layout.entries) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

// Modes are written in octal: "0644" or "644" in a string, or a JSON number.
bool ModeFromJson(const Json& value, unsigned& mode) {
  uint64_t parsed = 0;
  if (value.is_number_unsigned()) {
    parsed = value.get<uint64_t>();
  } else if (!value.is_string() || !ParseNumber(value.get<std::string>(), 8, parsed)) {
    return false;
  }
  if (parsed > 07777) return false;
  mode = static_cast<unsigned>(parsed);
  return true;
}

// Typed reads of one field of a layout object. Each names the field (and
// the entry it belongs to) when the value has the wrong type.
class FieldReader {
 public:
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
  bool IsNull(const char* key) const { return object.contains(key) && object[key].is_null(); }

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
    if constexpr (std::is_same_v<T, bool>) return "true or false";
    if constexpr (std::is_same_v<T, std::string>) return "a string";
    if constexpr (std::is_same_v<T, std::vector<std::string>>) return "an array of strings";
    if constexpr (std::is_signed_v<T>) return "an integer";
    return "an unsigned integer";
  }

  const Json& object;
  std::string where;
};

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
  if (!fields.Read("type", type, error) || !fields.Read("contents", contents, error) ||
      !fields.Read("hostSource", hostSource, error) || !fields.Read("target", target, error)) {
    return false;
  }
  if (type == "file") {
    entry = DeviceEntry::File(path, contents);
    entry.hostSource = hostSource;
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

}  // namespace

bool ParseByteCount(const std::string& text, uint64_t& bytes) {
  if (text.empty()) return false;
  uint64_t multiplier = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'K':
    case 'k':
      multiplier = 1ull << 10;
      break;
    case 'M':
    case 'm':
      multiplier = 1ull << 20;
      break;
    case 'G':
    case 'g':
      multiplier = 1ull << 30;
      break;
    default:
      break;
  }
  if (multiplier != 1) digits.pop_back();
  uint64_t value = 0;
  if (!ParseNumber(digits, 10, value) || value > UINT64_MAX / multiplier) return false;
  bytes = value * multiplier;
  return true;
}

bool ParseSpecJson(const std::string& text, DeviceLayout& layout, std::string& error) {
  Json document;
  try {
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
           "kernelVersion", "procVersionUnopenable", "umask", "timeoutSeconds",
           "backgroundCommands", "backgroundReadyFiles", "entries"},
          error)) {
    return false;
  }
  if (!fields.Read("rootSizeBytes", layout.rootSizeBytes, error)) return false;
  if (fields.IsNull("rootFreeBytes")) {
    layout.rootFreeBytes.reset();
  } else if (fields.Has("rootFreeBytes")) {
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
  if (!fields.Read("ramdiskMounted", layout.ramdiskMounted, error) ||
      !fields.Read("ramdiskPresent", layout.ramdiskPresent, error) ||
      !fields.Read("ramdiskSizeBytes", layout.ramdiskSizeBytes, error) ||
      !fields.Read("procVersionUnopenable", layout.procVersionUnopenable, error) ||
      !fields.Read("backgroundCommands", layout.backgroundCommands, error) ||
      !fields.Read("backgroundReadyFiles", layout.backgroundReadyFiles, error) ||
      !fields.Read("timeoutSeconds", layout.timeoutSeconds, error)) {
    return false;
  }
  if (document.contains("umask") && !ModeFromJson(document["umask"], layout.umask)) {
    error = "layout: bad umask";
    return false;
  }
  if (document.contains("entries")) {
    if (!document["entries"].is_array()) {
      error = "layout: \"entries\" must be an array, not " + document["entries"].dump();
      return false;
    }
    for (const Json& item : document["entries"]) {
      DeviceEntry entry;
      if (!EntryFromJson(item, entry, error)) return false;
      layout.entries.push_back(entry);
    }
  }
  return true;
}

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
ramdiskPresent, ramdiskSizeBytes, kernelVersion (null: missing),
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
  DeviceLayout& layout = options.layout;
  std::string argv0;
  size_t i = 0;
  auto value = [&](const std::string& option, std::string& text) {
    if (i + 1 >= arguments.size()) {
      error = option + " needs a value";
      return false;
    }
    text = arguments[++i];
    return true;
  };
  auto entryFor = [&](const std::string& path) -> DeviceEntry* {
    DeviceEntry* entry = FindEntry(layout, path);
    if (entry == nullptr) error = "no entry " + path + " declared before";
    return entry;
  };
  for (; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    std::string text, left, right;
    uint64_t number = 0;
    if (option == "--") {
      ++i;
      break;
    }
    if (option.empty() || option[0] != '-') break;
    static const char* const known[] = {"--help",
                                        "--json",
                                        "--full-tree",
                                        "--no-ramdisk-mount",
                                        "--no-ramdisk",
                                        "--kernel-missing",
                                        "--kernel-unopenable",
                                        "--layout",
                                        "--root-size",
                                        "--free",
                                        "--ramdisk-size",
                                        "--kernel",
                                        "--dir",
                                        "--immovable",
                                        "--background",
                                        "--ready",
                                        "--umask",
                                        "--timeout",
                                        "--device-path",
                                        "--argv0",
                                        "--emulator",
                                        "--file",
                                        "--host-file",
                                        "--sized",
                                        "--symlink",
                                        "--mode",
                                        "--mtime",
                                        "--extra"};
    bool isKnown = false;
    for (const char* name : known) isKnown = isKnown || option == name;
    if (!isKnown) {
      error = "unknown option " + option;
      return false;
    }
    if (option == "--help") {
      options.help = true;
      return true;
    } else if (option == "--json") {
      options.json = true;
    } else if (option == "--full-tree") {
      options.fullTree = true;
    } else if (option == "--no-ramdisk-mount") {
      layout.ramdiskMounted = false;
    } else if (option == "--no-ramdisk") {
      layout.ramdiskMounted = false;
      layout.ramdiskPresent = false;
    } else if (option == "--kernel-missing") {
      layout.kernelVersion.reset();
    } else if (option == "--kernel-unopenable") {
      layout.procVersionUnopenable = true;
    } else if (!value(option, text)) {
      return false;
    } else if (option == "--layout") {
      std::ifstream in(text, std::ios::binary);
      std::ostringstream contents;
      contents << in.rdbuf();
      if (!in) {
        error = "cannot read layout file " + text;
        return false;
      }
      if (!ParseSpecJson(contents.str(), layout, error)) return false;
    } else if (option == "--root-size" || option == "--free" || option == "--ramdisk-size") {
      if (!ParseByteCount(text, number)) {
        error = option + ": bad byte count " + text;
        return false;
      }
      if (option == "--root-size") layout.rootSizeBytes = number;
      if (option == "--free") layout.rootFreeBytes = number;
      if (option == "--ramdisk-size") layout.ramdiskSizeBytes = number;
    } else if (option == "--kernel") {
      layout.kernelVersion = text;
    } else if (option == "--dir") {
      layout.entries.push_back(DeviceEntry::Directory(text));
    } else if (option == "--immovable") {
      DeviceEntry* entry = entryFor(text);
      if (entry == nullptr) return false;
      entry->immovable = true;
    } else if (option == "--background") {
      layout.backgroundCommands.push_back(text);
    } else if (option == "--ready") {
      if (layout.backgroundCommands.empty()) {
        error = "--ready belongs to a --background command before it";
        return false;
      }
      layout.backgroundReadyFiles.resize(layout.backgroundCommands.size());
      layout.backgroundReadyFiles.back() = text;
    } else if (option == "--umask" || option == "--timeout") {
      if (!ParseNumber(text, option == "--umask" ? 8 : 10, number) || number > 100000) {
        error = option + ": bad number " + text;
        return false;
      }
      if (option == "--umask") layout.umask = static_cast<unsigned>(number);
      if (option == "--timeout") layout.timeoutSeconds = static_cast<unsigned>(number);
    } else if (option == "--device-path") {
      options.program.devicePath = text;
    } else if (option == "--argv0") {
      argv0 = text;
    } else if (option == "--emulator") {
      options.program.emulatorHostPath = text;
    } else if (!SplitAssignment(text, left, right)) {
      error = option + " needs NAME=VALUE, got " + text;
      return false;
    } else if (option == "--file") {
      layout.entries.push_back(DeviceEntry::File(left, right));
    } else if (option == "--host-file") {
      layout.entries.push_back(DeviceEntry::HostFile(left, right));
    } else if (option == "--sized") {
      if (!ParseByteCount(right, number)) {
        error = "--sized: bad byte count " + right;
        return false;
      }
      layout.entries.push_back(DeviceEntry::SizedFile(left, number));
    } else if (option == "--symlink") {
      layout.entries.push_back(DeviceEntry::Symlink(left, right));
    } else if (option == "--mode" || option == "--mtime") {
      DeviceEntry* entry = entryFor(left);
      if (entry == nullptr) return false;
      if (!ParseNumber(right, option == "--mode" ? 8 : 10, number) ||
          (option == "--mode" && number > 07777)) {
        error = option + ": bad number " + right;
        return false;
      }
      if (option == "--mode") entry->mode = static_cast<unsigned>(number);
      if (option == "--mtime") entry->modificationTime = static_cast<long>(number);
    } else {
      options.program.extraFiles.emplace_back(left, right);  // --extra
    }
  }
  if (i >= arguments.size()) {
    error = "no program given";
    return false;
  }
  options.program.hostPath = arguments[i];
  options.program.argv = {argv0.empty() ? options.program.devicePath : argv0};
  options.program.argv.insert(options.program.argv.end(),
                              arguments.begin() + static_cast<long>(i) + 1, arguments.end());
  return true;
}

}  // namespace qv::sandbox::launcher
