// The launcher's command line and JSON layout files.
#include "sandbox/launcher/launcher_options.h"

#include <gtest/gtest.h>

#include "sandbox/launcher/result_printer.h"

namespace qv::sandbox::launcher {
namespace {

// Options gather in the layout until "--" ends them, and the next word is the program. Order
// matters among the options too: --immovable needs the entry that --sized declared before it, and
// --ready belongs to the --background command it follows.
TEST(LauncherOptionsTest, DeclaresDeviceAndProgram) {
  LauncherOptions options;
  std::string error;
  ASSERT_TRUE(ParseLauncherOptions(
      {"--free", "20M", "--sized", "/var/log/syslog.3.gz=4K", "--immovable", "/var/log/syslog.3.gz",
       "--mode", "/var/log/syslog.3.gz=600", "--kernel-missing", "--background",
       "/usr/sbin/service-manager", "--ready", "/tmp/ready", "--argv0", "upgrader", "--",
       "/host/upgrader", "/tmp/feeder", "--json"},
      options, error))
      << error;
  // The M suffix is binary: 20M is 20 * 1048576 = 20971520 bytes.
  EXPECT_EQ(options.layout.rootFreeBytes, 20ull << 20);
  // Three options name the same path, so they must end up in one entry instead of adding three.
  ASSERT_EQ(options.layout.entries.size(), 1u);
  EXPECT_EQ(options.layout.entries[0].size, 4096u);
  EXPECT_TRUE(options.layout.entries[0].immovable);
  // Modes are read as octal even without a leading zero; decimal 600 would be 01130.
  EXPECT_EQ(options.layout.entries[0].mode, 0600u);
  EXPECT_FALSE(options.layout.kernelVersion.has_value());
  EXPECT_EQ(options.layout.backgroundReadyFiles, std::vector<std::string>{"/tmp/ready"});
  EXPECT_FALSE(options.json);  // after the program: one of its arguments
  EXPECT_EQ(options.program.hostPath, "/host/upgrader");
  // --argv0 replaces the first argument while hostPath keeps the real path, and the "--" separator
  // ends up in neither.
  EXPECT_EQ(options.program.argv, (std::vector<std::string>{"upgrader", "/tmp/feeder", "--json"}));
}

TEST(LauncherOptionsTest, DeclaresTheRamDisksModeAndOwner) {
  LauncherOptions options;
  std::string error;
  EXPECT_EQ(options.layout.ramdiskMode, 0755u);  // as the device delivers it
  ASSERT_TRUE(ParseLauncherOptions(
      {"--ramdisk-mode", "1777", "--ramdisk-owner", "1000:1001", "/host/upgrader"}, options, error))
      << error;
  // The leading 1 is the sticky bit, so this mode needs four octal digits.
  EXPECT_EQ(options.layout.ramdiskMode, 01777u);
  // Owner ids are decimal, unlike the mode: 1000 read as octal would be 512.
  EXPECT_EQ(options.layout.ramdiskUid, 1000u);
  EXPECT_EQ(options.layout.ramdiskGid, 1001u);
}

// Messages are compared in full, so their wording is part of what the parser promises. The
// trailing "p" is a program name, there so that a row fails because of its option and not for lack
// of a program; the bare --free row leaves it out because "p" would be taken as its value.
TEST(LauncherOptionsTest, RejectsBadCommandLines) {
  // Several rows sit just past a limit: umask 1000 is one above octal 777, a mode of 10000 is one
  // above octal 7777, and the 8 given to --umask is not an octal digit.
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{}, "no program given"},
      {{"--free"}, "option --free needs a value"},
      {{"--free", "12Q", "p"}, "--free: bad byte count 12Q"},
      {{"--immovable", "/x", "p"}, "no entry /x declared before"},
      {{"--file", "novalue", "p"}, "--file needs NAME=VALUE, got novalue"},
      {{"--ready", "/x", "p"}, "--ready belongs to a --background command before it"},
      {{"--bogus", "p"}, "unknown option --bogus"},
      {{"-x", "p"}, "unknown option -x"},
      {{"--json=yes", "p"}, "option --json takes no value"},
      // Numbers are strict: no blank, sign or stray character.
      {{"--free", " 7", "p"}, "--free: bad byte count  7"},
      {{"--root-size", "+5", "p"}, "--root-size: bad byte count +5"},
      {{"--ramdisk-size", " -1", "p"}, "--ramdisk-size: bad byte count  -1"},
      {{"--timeout", "+5", "p"}, "--timeout: bad number +5"},
      {{"--timeout", "100001", "p"}, "--timeout: bad number 100001"},
      {{"--umask", "8", "p"}, "--umask: bad number 8"},
      {{"--ramdisk-mode", "10000", "p"}, "--ramdisk-mode: bad number 10000"},
      {{"--ramdisk-owner", "1000", "p"}, "--ramdisk-owner needs UID:GID, got 1000"},
      {{"--ramdisk-owner", "1000:-1", "p"}, "--ramdisk-owner: bad number -1"},
      {{"--umask", "1000", "p"}, "--umask: bad number 1000"},
      {{"--dir", "/d", "--mode", "/d= 7", "p"}, "--mode: bad number  7"},
      {{"--dir", "/d", "--mode", "/d=10000", "p"}, "--mode: bad number 10000"},
      {{"--dir", "/d", "--mtime", "/d=-1", "p"}, "--mtime: bad number -1"},
      {{"--sized", "/f=1KB", "p"}, "--sized: bad byte count 1KB"},
  };
  for (const auto& c : cases) {
    // Fresh options and an empty error for each row keep one failure from affecting the next.
    LauncherOptions options;
    std::string error;
    EXPECT_FALSE(ParseLauncherOptions(c.arguments, options, error)) << c.message;
    EXPECT_EQ(error, c.message);
  }
}

// Octal values are written as strings because JSON has no octal numbers, while sizes and ids are
// plain numbers.
TEST(LauncherOptionsTest, ReadsJsonLayout) {
  DeviceLayout layout;
  std::string error;
  ASSERT_TRUE(ParseSpecJson(R"({"rootSizeBytes": 5368709120, "kernelVersion": null,
      "umask": "077", "ramdiskMode": "0775", "ramdiskGid": 1001, "entries": [
        {"path": "/home/logs/log-00000.txt.gz", "size": 8192, "modificationTime": 100,
         "immovable": true},
        {"type": "directory", "path": "/lib/modules/2.6.35.3", "mode": "0700"},
        {"type": "symlink", "path": "/tmp/l", "target": "/tmp/t"}]})",
                            layout, error))
      << error;
  // 5368709120 is 5 * 2^30, which does not fit in 32 bits, so a narrower read would show up here.
  EXPECT_EQ(layout.rootSizeBytes, 5ull << 30);
  // A null in the file gives the same state as --kernel-missing on the command line.
  EXPECT_FALSE(layout.kernelVersion.has_value());
  EXPECT_EQ(layout.umask, 077u);
  EXPECT_EQ(layout.ramdiskMode, 0775u);
  EXPECT_EQ(layout.ramdiskGid, 1001u);
  ASSERT_EQ(layout.entries.size(), 3u);
  EXPECT_EQ(layout.entries[0].size, 8192u);
  EXPECT_EQ(layout.entries[0].modificationTime, 100);
  EXPECT_TRUE(layout.entries[0].immovable);
  EXPECT_EQ(layout.entries[1].type, EntryType::Directory);
  EXPECT_EQ(layout.entries[1].mode, 0700u);
  EXPECT_EQ(layout.entries[2].linkTarget, "/tmp/t");

  // In turn: an array where an object is expected, an unknown entry type, an entry without a path,
  // a digit that is not octal, and text cut off after the first brace.
  for (const char* bad : {"[]", "{\"entries\": [{\"type\": \"fifo\", \"path\": \"/x\"}]}",
                          "{\"entries\": [{\"mode\": \"0644\"}]}", "{\"umask\": \"9\"}", "{"}) {
    // ParseSpecJson adds to the layout it is given, so each text gets its own.
    DeviceLayout ignored;
    EXPECT_FALSE(ParseSpecJson(bad, ignored, error)) << bad;
  }
}

// A misspelt key is an error, so a layout cannot silently lose a setting. Messages say where the
// fault lies, "layout" or the entry's path, and quote a value of the wrong type as JSON.
TEST(LauncherOptionsTest, LayoutKeysAndTypesAreCheckedByName) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit value can hold, so the timeout must be
  // refused and not wrapped to 0.
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"entires": []})", "layout: unknown key \"entires\""},
      {R"({"entries": [{"path": "/x", "contnets": "a"}]})", "entry /x: unknown key \"contnets\""},
      {R"({"rootSizeBytes": "big"})",
       "layout: \"rootSizeBytes\" must be an unsigned integer, not \"big\""},
      {R"({"rootFreeBytes": -1})", "layout: \"rootFreeBytes\" must be an unsigned integer, not -1"},
      {R"({"timeoutSeconds": 4294967296})",
       "layout: \"timeoutSeconds\" must be an unsigned integer, not 4294967296"},
      {R"({"ramdiskMounted": 1})", "layout: \"ramdiskMounted\" must be true or false, not 1"},
      {R"({"kernelVersion": 2})", "layout: \"kernelVersion\" must be a string, not 2"},
      {R"({"backgroundCommands": ["a", 1]})",
       "layout: \"backgroundCommands\" must be an array of strings, not [\"a\",1]"},
      {R"({"entries": {}})", "layout: \"entries\" must be an array, not {}"},
      {R"({"entries": [{"path": "/x", "size": "4K"}]})",
       "entry /x: \"size\" must be an unsigned integer, not \"4K\""},
      {R"({"entries": [{"path": "/x", "modificationTime": 1.5}]})",
       "entry /x: \"modificationTime\" must be an integer, not 1.5"},
      {R"({"entries": [{"path": "/x", "immovable": "yes"}]})",
       "entry /x: \"immovable\" must be true or false, not \"yes\""},
  };
  for (const auto& c : cases) {
    DeviceLayout layout;
    std::string error;
    EXPECT_FALSE(ParseSpecJson(c.json, layout, error)) << c.json;
    EXPECT_EQ(error, c.message);
  }
}

TEST(ResultPrinterTest, EscapeShowsEveryByte) {
  // The length 7 is passed because the text holds a NUL, at which the plain string constructor
  // would stop.
  EXPECT_EQ(Escape(std::string("a\n\t\\\xff\0z", 7)), "a\\n\\t\\\\\\xff\\x00z");
}

}  // namespace
}  // namespace qv::sandbox::launcher
