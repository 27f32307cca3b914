// The device sandbox: isolation from the host, the device's file systems,
// the recording shell and stand-ins, the log socket, /proc/version, and
// what a run hands back. Every test needs root; a sandbox that cannot start
// fails the test, it never falls back to the host.
#include "sandbox/device_sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#ifndef QV_PROBE_PROGRAM_PATH
#error "QV_PROBE_PROGRAM_PATH must name the built probe program"
#endif
#ifndef QV_MEMORY_PROBE_PATH
#error "QV_MEMORY_PROBE_PATH must name the built memory probe"
#endif

namespace qv::sandbox {
namespace {

// Asserts that the device could be set up and the body ran in it.
#define ASSERT_RAN_FUNCTION(layout, body, result)            \
  do {                                                       \
    std::string runError;                                    \
    ASSERT_TRUE(RunFunction(layout, body, result, runError)) \
        << "device sandbox did not start: " << runError;     \
  } while (false)

// Inside the device: leaves `text` as record `name` for the test to read.
void WriteRecord(const std::string& name, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the record is complete before
  // the body goes on. Writing the same name again replaces the earlier record.
  std::ofstream(std::string(RecordDirectory()) + "/" + name, std::ios::binary) << text;
}

// A file that is missing or cannot be opened reads as an empty string, which lets the polling
// loops below call this before the file exists. Called outside a body, it reads the host's file.
std::string ReadDeviceFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A missing record becomes a visible placeholder, so that a comparison fails with the record's
// name in the message instead of following a null pointer.
std::string RecordOf(const RunResult& result, const std::string& name) {
  const std::string* record = result.Record(name);
  return record == nullptr ? std::string("<no record " + name + ">") : *record;
}

const MountState* FindMount(const RunResult& result, const std::string& mountPoint) {
  const MountState* found = nullptr;
  for (const MountState& mount : result.finalMounts) {
    if (mount.mountPoint == mountPoint) found = &mount;  // the last one is on top
  }
  return found;
}

TEST(DeviceSandboxTest, FunctionRunsInsideWithOutputAndExitStatus) {
  DeviceLayout layout;
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout,
      [] {
        std::cout << "to stdout\n";
        // This text has no line end, so it can still sit in the stdio buffer when the body
        // returns. The test therefore also needs the child to flush before it ends. The order of
        // the two outputs holds because std::cout is synchronized with stdio by default.
        std::printf("via printf");
        std::cerr << "to stderr\n";
        return 7;
      },
      result);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 7);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.standardOutput, "to stdout\nvia printf");
  EXPECT_EQ(result.standardError, "to stderr\n");
}

TEST(DeviceSandboxTest, DeletionsInsideLeaveTheHostUntouched) {
  char hostDirectory[] = "/tmp/qv-sandbox-test-XXXXXX";
  ASSERT_NE(mkdtemp(hostDirectory), nullptr);
  const std::string hostFile = std::string(hostDirectory) + "/keep";
  std::ofstream(hostFile) << "host data";

  DeviceLayout layout;
  // The device file gets the same absolute path as the host file but other contents. Reading
  // "device data" shows that the body sees the device's copy, and the unlink below would hit the
  // host's file if the two roots were not separate.
  layout.entries = {DeviceEntry::File(hostFile, "device data")};
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout,
      [&] {
        const bool sawDeviceCopy = ReadDeviceFile(hostFile) == "device data";
        const int unlinked = unlink(hostFile.c_str());
        const int shell = std::system("rm -rf /etc /usr");
        // Assertions made in the forked body would be lost, so its three findings are folded into
        // one exit status: 0 only when the device copy was seen and both deletions succeeded.
        return sawDeviceCopy && unlinked == 0 && shell == 0 ? 0 : 1;
      },
      result);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.Find(hostFile), nullptr);
  EXPECT_EQ(result.Find("/etc/fstab"), nullptr);
  // This runs in the parent, outside the device, so the same path now has to show the host's
  // bytes.
  EXPECT_EQ(ReadDeviceFile(hostFile), "host data");
  struct stat status;
  EXPECT_EQ(stat("/etc/fstab", &status) == 0, access("/etc/fstab", F_OK) == 0);
  unlink(hostFile.c_str());
  rmdir(hostDirectory);
}

TEST(DeviceSandboxTest, KillByNameReachesOnlyTheDevice) {
  // A harmless host process under a distinctive name...
  char hostDirectory[] = "/tmp/qv-sandbox-test-XXXXXX";
  ASSERT_NE(mkdtemp(hostDirectory), nullptr);
  const std::string name = "qv-sbx-victim";
  const std::string hostLink = std::string(hostDirectory) + "/" + name;
  // The kernel takes a process's comm from the file name given to exec, so starting sleep through
  // this link gives the host process the distinctive name. Its 13 characters fit into comm, which
  // holds at most 15.
  ASSERT_EQ(symlink("/bin/sleep", hostLink.c_str()), 0);
  const pid_t hostVictim = fork();
  ASSERT_GE(hostVictim, 0);
  if (hostVictim == 0) {
    execl(hostLink.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  // ...and a device process of the same name, a script run by the shell.
  DeviceLayout layout;
  layout.entries = {DeviceEntry::File("/usr/bin/" + name,
                                      "#!/bin/sh\ntouch /.sandbox-records/victim-ready\n"
                                      "while true; do sleep 1; done\n",
                                      0755)};
  // The ready file makes the run wait until the script is under way. Without it pkill could run
  // before the victim exists and report no match.
  layout.backgroundCommands = {"/usr/bin/" + name};
  layout.backgroundReadyFiles = {"/.sandbox-records/victim-ready"};
  RunResult result;
  // std::system returns a wait status, so WEXITSTATUS is needed to get at pkill's own exit code.
  // Zero means that it found the device's process.
  ASSERT_RAN_FUNCTION(
      layout, [&] { return WEXITSTATUS(std::system(("pkill -9 " + name).c_str())); }, result);
  EXPECT_EQ(result.exitStatus, 0) << "pkill found no device process named " << name;
  // A signal that did reach the host process gets a moment to take effect. After that, waitpid
  // with WNOHANG returns 0 only if the child is still running; it would return the child's pid if
  // it had been killed.
  usleep(100 * 1000);
  int status = 0;
  EXPECT_EQ(waitpid(hostVictim, &status, WNOHANG), 0) << "the host process was killed";
  kill(hostVictim, SIGKILL);
  waitpid(hostVictim, &status, 0);
  unlink(hostLink.c_str());
  rmdir(hostDirectory);
}

TEST(DeviceSandboxTest, RootFreeSpaceIsExactlyAsDeclared) {
  struct Case {
    uint64_t requested;
    uint64_t expected;
  };
  // The rows cover a full root, a single block, sizes that are whole blocks and one that is not.
  // 26214400 is 6,400 blocks of 4,096 bytes; one byte less leaves 6,399 whole blocks, which is
  // 26210304.
  const Case cases[] = {
      {0, 0},
      {4096, 4096},
      {26214400, 26214400},
      {26214399, 26210304},  // rounded down to the block
      {(100ull << 20) + 12288, (100ull << 20) + 12288},
  };
  for (const Case& c : cases) {
    DeviceLayout layout;
    layout.rootSizeBytes = 128ull << 20;
    layout.rootFreeBytes = c.requested;
    // The 1 MiB entry takes space before the filler is sized, so the expected values hold only if
    // the filler accounts for what is already on the root.
    layout.entries = {DeviceEntry::SizedFile("/var/log/messages.1.gz", 1 << 20)};
    RunResult result;
    ASSERT_RAN_FUNCTION(
        layout,
        [] {
          struct statvfs status;
          if (statvfs("/", &status) != 0) return 1;
          // Free space is measured twice: here from inside while the body runs, and in
          // rootFreeBytesAfter once it has ended. The record directory is a separate mount, so
          // writing this record does not change the second figure.
          WriteRecord("free",
                      std::to_string(static_cast<uint64_t>(status.f_bavail) * status.f_bsize));
          return 0;
        },
        result);
    EXPECT_EQ(RecordOf(result, "free"), std::to_string(c.expected)) << c.requested;
    EXPECT_EQ(result.rootFreeBytesAfter, c.expected) << c.requested;
  }
}

TEST(DeviceSandboxTest, DeletingASizedFileFreesItsSpace) {
  DeviceLayout layout;
  layout.rootFreeBytes = 1 << 20;
  layout.entries = {DeviceEntry::SizedFile("/usr/share/snmp/mibs", 3 << 20)};
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout, [] { return std::system("rm -rf /usr/share/snmp"); }, result);
  EXPECT_EQ(result.exitStatus, 0);
  // 1 MiB was free and the deleted file held 3 MiB, so exactly 4 MiB must be free afterwards. This
  // works only if a sized file really occupies its blocks; a sparse file would give nothing back.
  EXPECT_EQ(result.rootFreeBytesAfter, 4u << 20);
}

TEST(DeviceSandboxTest, LargeRootIsOnlyALimit) {
  DeviceLayout layout;
  // 5 GiB is more than an unsigned 32-bit count of bytes can hold, so a size cut to 32 bits on the
  // way to the mount would show up here. A tmpfs uses memory only for what is written to it, so
  // the size costs nothing by itself.
  layout.rootSizeBytes = 5ull << 30;
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout,
      [] {
        struct statvfs status;
        if (statvfs("/", &status) != 0) return 1;
        const uint64_t free = static_cast<uint64_t>(status.f_bavail) * status.f_bsize;
        // Status 2 tells too little free space apart from a failed statvfs, which gives 1.
        return free > 0xffffffffull ? 0 : 2;
      },
      result);
  EXPECT_EQ(result.exitStatus, 0);
}

TEST(DeviceSandboxTest, FreeSpaceBeyondTheRootSizeIsASetupError) {
  DeviceLayout layout;
  layout.rootSizeBytes = 8ull << 20;
  // 9 MiB free cannot be reached on an 8 MiB root. The run must then be refused with a reason, not
  // started with less space than the test asked for.
  layout.rootFreeBytes = 9ull << 20;
  RunResult result;
  std::string error;
  EXPECT_FALSE(RunFunction(
      layout, [] { return 0; }, result, error));
  EXPECT_NE(error.find("bytes free on /"), std::string::npos) << error;
}

// A record file the device damaged must not read as fewer commands: a test
// that expects no pkill call would otherwise pass without checking anything.
TEST(DeviceSandboxTest, ADamagedRecordFileFailsTheRun) {
  for (const char* damage : {"3:x", "x:1\n", "2:abc\n"}) {
    RunResult result;
    std::string error;
    EXPECT_FALSE(RunFunction(
        DeviceLayout{},
        [damage] {
          // This call leaves one intact record in the file before the damage is appended, which is
          // why the expected message speaks of damage after 1 records. That pkill matches no
          // process does not matter, since its arguments are recorded anyway.
          std::system("pkill -9 nothing-by-this-name");
          std::ofstream out("/.sandbox-records/.sandbox/pkill", std::ios::app);
          out << damage;
          return 0;
        },
        result, error))
        << damage;
    EXPECT_NE(error.find("The record file /.sandbox-records/.sandbox/pkill is damaged after 1 "
                         "records"),
              std::string::npos)
        << damage << ": " << error;
  }
}

TEST(DeviceSandboxTest, RamdiskIsItsOwnTmpfsAndCanBeRemountedFromFstab) {
  DeviceLayout layout;
  // The first RAM disk is 4 MiB, different from the 30 MiB of the mount command below. The size
  // found at the end can therefore only come from the new mount.
  layout.ramdiskSizeBytes = 4ull << 20;
  layout.entries = {DeviceEntry::File("/tmp/ramdisk/ud_package", "package")};
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout,
      [] {
        WriteRecord("before", ReadDeviceFile("/tmp/ramdisk/ud_package"));
        std::system("umount /tmp/ramdisk/");
        // The mount table is recorded between the two commands because finalMounts shows only the
        // end state, where a failed unmount could be hidden under the second mount.
        WriteRecord("mounts-between", ReadDeviceFile("/proc/self/mounts"));
        // The command names no device, only a mount point, so mount has to look up the rest in
        // /etc/fstab.
        return std::system("mount -t tmpfs -o size=30M /tmp/ramdisk/");
      },
      result);
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(RecordOf(result, "before"), "package");
  EXPECT_EQ(RecordOf(result, "mounts-between").find("/tmp/ramdisk"), std::string::npos);
  const MountState* ramdisk = FindMount(result, "/tmp/ramdisk");
  ASSERT_NE(ramdisk, nullptr);
  EXPECT_EQ(ramdisk->fsType, "tmpfs");
  // The kernel lists a tmpfs size in KiB: 30M is 30 * 1024 = 30720k.
  EXPECT_NE(ramdisk->options.find("size=30720k"), std::string::npos) << ramdisk->options;
  EXPECT_EQ(result.Find("/tmp/ramdisk/ud_package"), nullptr);  // the old ramdisk is gone
  // The fstab entry's mode, as on the documented device.
  ASSERT_NE(result.Find("/tmp/ramdisk"), nullptr);
  EXPECT_EQ(result.Find("/tmp/ramdisk")->mode, 0755u);
  EXPECT_NE(FindMount(result, "/"), nullptr);
}

TEST(DeviceSandboxTest, RamdiskCanBeAPlainDirectoryOrAbsent) {
  for (const bool present : {true, false}) {
    DeviceLayout layout;
    layout.ramdiskMounted = false;
    layout.ramdiskPresent = present;
    RunResult result;
    ASSERT_RAN_FUNCTION(
        layout, [] { return 0; }, result);
    EXPECT_EQ(FindMount(result, "/tmp/ramdisk"), nullptr);
    // With ramdiskMounted false, ramdiskPresent alone decides: true leaves a plain directory,
    // false leaves nothing at that path.
    EXPECT_EQ(result.Find("/tmp/ramdisk") != nullptr, present);
  }
}

// Delivered as the documented device delivers it (root's, mode 0755), or
// as a test of another delivery says.
TEST(DeviceSandboxTest, RamdiskHasTheModeAndOwnerOfTheLayout) {
  // The rows vary one thing at a time: the defaults, a sticky world-writable mode, a group other
  // than root's, and last a plain directory with a different owner. That last row shows that mode
  // and owner also apply when nothing is mounted.
  const struct {
    bool mounted;
    unsigned mode;
    unsigned uid;
    unsigned gid;
  } cases[] = {
      {true, 0755, 0, 0}, {true, 01777, 0, 0}, {true, 0775, 0, 1001}, {false, 0700, 1000, 1000}};
  for (const auto& c : cases) {
    DeviceLayout layout;
    layout.ramdiskMounted = c.mounted;
    // The first row is the layout's default.
    if (&c != cases) {
      layout.ramdiskMode = c.mode;
      layout.ramdiskUid = c.uid;
      layout.ramdiskGid = c.gid;
    }
    RunResult result;
    ASSERT_RAN_FUNCTION(
        layout, [] { return 0; }, result);
    const FileState* ramdisk = result.Find("/tmp/ramdisk");
    ASSERT_NE(ramdisk, nullptr);
    EXPECT_EQ(ramdisk->type, EntryType::Directory);
    EXPECT_EQ(ramdisk->mode, c.mode);
    EXPECT_EQ(ramdisk->uid, c.uid);
    EXPECT_EQ(ramdisk->gid, c.gid);
    EXPECT_EQ(FindMount(result, "/tmp/ramdisk") != nullptr, c.mounted);
  }
}

TEST(DeviceSandboxTest, ShellRecordsEveryCommandLineExactly) {
  // Each line holds something that careless recording would change: quotes and substitutions that
  // must not be expanded, a tab and a pipe, bytes that are not valid UTF-8, and a line break
  // inside one command. They must come back byte for byte and as separate entries.
  const std::vector<std::string> commands = {
      "touch /etc/upgrade_started",
      "echo 'single quoted' \"$HOME\" `echo backticks` $(echo dollar) > /dev/null",
      "printf '%s\\n' \"a\tb\" | cat >/dev/null; true",
      std::string("echo \xff\xfe bytes > /dev/null"),
      "line one\necho line two >/dev/null || true",
  };
  DeviceLayout layout;
  layout.entries = {DeviceEntry::File("/usr/bin/a-script", "#!/bin/sh\necho script ran\n", 0755)};
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout,
      [&] {
        for (const std::string& command : commands) std::system(command.c_str());
        // The script is found through PATH, and its exit code becomes the body's, so a zero status
        // also shows that the recorder passes on the result of the shell it hands over to.
        return WEXITSTATUS(std::system("a-script"));
      },
      result);
  std::vector<std::string> expected = commands;
  expected.push_back("a-script");  // the script itself, run by #!/bin/sh, leaves no record
  EXPECT_EQ(result.shellCommands, expected);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, "script ran\n");
  // The first command must have been carried out and not merely recorded; the file it touches
  // proves that.
  const FileState* marker = result.Find("/etc/upgrade_started");
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->type, EntryType::File);
}

TEST(DeviceSandboxTest, WatchdogStandInRunsInsteadOfBusyboxApplet) {
  DeviceLayout layout;
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout, [] { return WEXITSTATUS(std::system("watchdog /dev/watchdog -T 5")); }, result);
  EXPECT_EQ(result.exitStatus, 0);
  ASSERT_EQ(result.watchdogCalls.size(), 1u);
  EXPECT_EQ(result.watchdogCalls[0], (std::vector<std::string>{"/dev/watchdog", "-T", "5"}));
  EXPECT_EQ(result.shellCommands, std::vector<std::string>{"watchdog /dev/watchdog -T 5"});
}

TEST(DeviceSandboxTest, PkillInterruptsTheServiceManagerScript) {
  DeviceLayout layout;
  // A shell runs a trap only after its current foreground command ends, whereas wait is
  // interrupted at once. Sleeping in the background and waiting for it lets the script answer
  // SIGINT without finishing the sleep. The ready file is touched after the trap is set, so the
  // signal cannot arrive too early.
  layout.entries = {
      DeviceEntry::File("/usr/sbin/service-manager",
                        "#!/bin/sh\n"
                        "trap 'echo SIGINT >> /.sandbox-records/service-manager; exit 0' INT\n"
                        "touch /.sandbox-records/manager-ready\n"
                        "while true; do sleep 1 & wait $!; done\n",
                        0755)};
  layout.backgroundCommands = {"/usr/sbin/service-manager"};
  layout.backgroundReadyFiles = {"/.sandbox-records/manager-ready"};
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout,
      [] {
        const int status = std::system("pkill -SIGINT service-manager");
        // pkill returns once the signal is sent, not once the trap has run, so the body polls for
        // up to 500 * 10 ms = 5 seconds. It must not return earlier, because the processes left in
        // the device are killed when it ends. Status 99 means that the trap never wrote its line.
        for (int i = 0; i < 500; ++i) {
          if (ReadDeviceFile("/.sandbox-records/service-manager") == "SIGINT\n") {
            return WEXITSTATUS(status);
          }
          usleep(10 * 1000);
        }
        return 99;
      },
      result);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(RecordOf(result, "service-manager"), "SIGINT\n");
  ASSERT_EQ(result.pkillCalls.size(), 1u);
  EXPECT_EQ(result.pkillCalls[0], (std::vector<std::string>{"-SIGINT", "service-manager"}));
  EXPECT_EQ(result.shellCommands, std::vector<std::string>{"pkill -SIGINT service-manager"});
}

TEST(DeviceSandboxTest, PkillKillsAProgramWhoseNameHoldsShellCharacters) {
  DeviceLayout layout;
  // The name holds a space and a dollar sign. If it passed through a shell unquoted, it would be
  // split and $me expanded, and the process would not be matched.
  layout.entries = {DeviceEntry::File("/tmp/feed $me",
                                      "#!/bin/sh\necho $$ > /.sandbox-records/feeder-pid\n"
                                      "while true; do sleep 1; done\n",
                                      0755)};
  // Background commands go through the device's shell, so the path needs its own single quotes
  // here.
  layout.backgroundCommands = {"'/tmp/feed $me'"};
  layout.backgroundReadyFiles = {"/.sandbox-records/feeder-pid"};
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout,
      [] {
        const pid_t feeder = std::atoi(ReadDeviceFile("/.sandbox-records/feeder-pid").c_str());
        // An unreadable or empty pid file makes atoi return 0, and kill with pid 0 would address
        // the caller's whole process group; pid 1 is refused as well. Signal 0 sends nothing and
        // only tests that the process exists.
        if (feeder <= 1 || kill(feeder, 0) != 0) return 10;
        const int status = std::system("pkill -9 'feed $me'");
        for (int i = 0; i < 500; ++i) {
          // kill fails only once the process is gone and has been reaped, so this waits for the
          // real end, again for at most 5 seconds. Statuses 10 and 11 tell a feeder that was not
          // running from one that survived.
          if (kill(feeder, 0) != 0) return WEXITSTATUS(status);
          usleep(10 * 1000);
        }
        return 11;
      },
      result);
  EXPECT_EQ(result.exitStatus, 0);
  ASSERT_EQ(result.pkillCalls.size(), 1u);
  EXPECT_EQ(result.pkillCalls[0], (std::vector<std::string>{"-9", "feed $me"}));
}

TEST(DeviceSandboxTest, PkillWithoutMatchOrWithBadSignalFails) {
  DeviceLayout layout;
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout,
      [] {
        const int none = WEXITSTATUS(std::system("pkill -SIGINT no-such-process"));
        const int bad = WEXITSTATUS(std::system("pkill -SIGNOPE sh"));
        // Both exit codes are packed into one status: 1 for no matching process and 2 for an
        // unknown signal name give 1 * 10 + 2 = 12.
        return none * 10 + bad;
      },
      result);
  EXPECT_EQ(result.exitStatus, 12);
  // Failed calls are recorded too, even the one whose signal name is rejected.
  EXPECT_EQ(result.pkillCalls.size(), 2u);
}

TEST(DeviceSandboxTest, SyslogKeepsPrioritiesAndMessagesExactly) {
  DeviceLayout layout;
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout,
      [] {
        syslog(LOG_ERR, "Upg: V0.0.1: Beginning upgrade\n");
        // 4294967295 is the largest 32-bit unsigned value. It would read as -1 if it were
        // formatted as signed.
        syslog(LOG_DEBUG, "Free space %u, needs %d\n", 4294967295u, 26214400);
        syslog(LOG_ERR, "no line end");
        return 0;
      },
      result);
  ASSERT_EQ(result.syslog.size(), 3u);
  // Without openlog the facility is LOG_USER, which is 1, so LOG_ERR (3) gives 1 * 8 + 3 = 11.
  // LOG_DEBUG (7) gives 15 in the next record.
  EXPECT_EQ(result.syslog[0].priority, 11);
  EXPECT_EQ(result.syslog[0].message, "Upg: V0.0.1: Beginning upgrade\n");
  EXPECT_EQ(result.syslog[1].priority, 15);
  EXPECT_EQ(result.syslog[1].message, "Free space 4294967295, needs 26214400\n");
  // No line end is added to a message that was logged without one.
  EXPECT_EQ(result.syslog[2].message, "no line end");
  EXPECT_FALSE(result.syslog[0].identity.empty());
}

TEST(DeviceSandboxTest, ProcVersionIsTextEmptyMissingOrUnopenable) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool unopenable;
    std::string expected;
  };
  // An empty text and a missing one are different cases: the first opens and reads zero bytes, the
  // second fails with ENOENT. The last row also carries a text, to show that procVersionUnopenable
  // wins over it.
  const Case cases[] = {
      {"text", std::string("Linux version 2.6.35.3-00227-geccd148 (b@h) #1\n"), false,
       "read:Linux version 2.6.35.3-00227-geccd148 (b@h) #1\n"},
      {"empty", std::string(), false, "read:"},
      {"missing", std::nullopt, false, "open failed:" + std::to_string(ENOENT)},
      {"unopenable", std::string("ignored"), true, "open failed:" + std::to_string(ENXIO)},
  };
  for (const Case& c : cases) {
    DeviceLayout layout;
    layout.kernelVersion = c.text;
    layout.procVersionUnopenable = c.unopenable;
    RunResult result;
    ASSERT_RAN_FUNCTION(
        layout,
        [] {
          const int fd = open("/proc/version", O_RDONLY);
          if (fd < 0) {
            WriteRecord("version", "open failed:" + std::to_string(errno));
            return 0;
          }
          char buffer[256];
          const ssize_t count = read(fd, buffer, sizeof buffer);
          close(fd);
          WriteRecord("version",
                      "read:" + std::string(buffer, count > 0 ? static_cast<size_t>(count) : 0));
          // What the device's commands need of /proc stays usable in every case.
          if (access("/proc/self/mounts", R_OK) != 0) return 1;
          // Signal 0 makes pkill only look for a match, here the body's own process, which keeps
          // the test program's command line from the fork. The name is longer than the 15
          // characters of comm, so it is matched through argv[0]; renaming the test program means
          // changing it here as well.
          return std::system(
                     "umount /tmp/ramdisk/ && mount -t tmpfs -o size=30M /tmp/ramdisk/ && "
                     "pkill -0 qv_device_sandbox_test") == 0
                     ? 0
                     : 2;
        },
        result);
    EXPECT_EQ(RecordOf(result, "version"), c.expected) << c.name;
    EXPECT_EQ(result.exitStatus, 0) << c.name << ": " << result.standardError;
    const MountState* ramdisk = FindMount(result, "/tmp/ramdisk");
    ASSERT_NE(ramdisk, nullptr) << c.name;
    EXPECT_NE(ramdisk->options.find("size=30720k"), std::string::npos) << c.name;
  }
}

TEST(DeviceSandboxTest, ImmovableEntryCannotBeRemoved) {
  DeviceLayout layout;
  DeviceEntry stuck = DeviceEntry::SizedFile("/home/logs/log-00000.txt.gz", 8192);
  stuck.immovable = true;
  // The second file is an ordinary one in the same directory. Its removal shows that the first
  // survives because it is immovable and not because rm failed altogether.
  layout.entries = {stuck, DeviceEntry::SizedFile("/home/logs/log-00001.txt.gz", 8192)};
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout,
      [] {
        const int unlinked = unlink("/home/logs/log-00000.txt.gz");
        // errno is saved at once, since the std::system call below may overwrite it.
        const int unlinkError = errno;
        std::system("rm -f /home/logs/log-00000.txt.gz /home/logs/log-00001.txt.gz");
        return unlinked == -1 && unlinkError == EBUSY ? 0 : 1;
      },
      result);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.Find("/home/logs/log-00000.txt.gz"), nullptr);
  EXPECT_EQ(result.Find("/home/logs/log-00001.txt.gz"), nullptr);
}

TEST(DeviceSandboxTest, ProgramRunsWithItsLibrariesAndArguments) {
  DeviceLayout layout;
  ProgramRun program;
  program.hostPath = QV_PROBE_PROGRAM_PATH;
  // argv[0] differs from the device path on purpose: the probe must see the name given here, and
  // the syslog identity checked below follows from it. The program itself lands at the default
  // devicePath, /usr/bin/upgrader.
  program.argv = {"upgrader", "/tmp/feeder", "sh:echo from shell", "exit:3"};
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunProgram(layout, program, result, error)) << error;
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.standardOutput,
            "argc=4\nargv[0]=upgrader\nargv[1]=/tmp/feeder\nargv[2]=sh:echo from shell\n"
            "argv[3]=exit:3\nfrom shell\nsystem=0\n");
  EXPECT_EQ(result.standardError, "probe on stderr\n");
  EXPECT_EQ(result.shellCommands, std::vector<std::string>{"echo from shell"});
  ASSERT_EQ(result.syslog.size(), 1u);
  EXPECT_EQ(result.syslog[0].priority, 11);
  EXPECT_EQ(result.syslog[0].identity, "upgrader");
  EXPECT_EQ(result.syslog[0].message, "probe error\n");
  const FileState* installed = result.Find("/usr/bin/upgrader");
  ASSERT_NE(installed, nullptr);
  // All three execute bits must be set on the installed copy.
  EXPECT_EQ(installed->mode & 0111, 0111u);
}

TEST(DeviceSandboxTest, AddressSpaceLimitMakesLargeAllocationsFailInTheProgram) {
  DeviceLayout layout;
  ProgramRun program;
  program.hostPath = QV_MEMORY_PROBE_PATH;
  // 64 MiB in all: 16 MiB fit beside the program, 128 MiB do not, and the
  // shell started afterwards runs under the same limit.
  program.argv = {"memory_probe", "16777216", "134217728"};
  program.addressSpaceLimitBytes = 64ull << 20;
  RunResult result;
  std::string error;
  ASSERT_TRUE(RunProgram(layout, program, result, error)) << error;
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, "16777216: allocated\n134217728: failed\nsystem=0\n");

  // The same program without the limit must get both blocks. This shows that the failure above
  // came from the limit and not from the probe or the host.
  program.addressSpaceLimitBytes.reset();
  RunResult unlimited;
  ASSERT_TRUE(RunProgram(layout, program, unlimited, error)) << error;
  EXPECT_EQ(unlimited.standardOutput, "16777216: allocated\n134217728: allocated\nsystem=0\n");
}

TEST(DeviceSandboxTest, ProgramThatCannotBeFoundIsASetupError) {
  DeviceLayout layout;
  ProgramRun program;
  program.hostPath = "/nonexistent/upgrader";
  RunResult result;
  std::string error;
  EXPECT_FALSE(RunProgram(layout, program, result, error));
  // The error has to name the host path, so that a failed run tells which file was not found.
  EXPECT_NE(error.find("/nonexistent/upgrader"), std::string::npos) << error;
}

TEST(DeviceSandboxTest, WithoutRootTheRunFailsInsteadOfRunningOnTheHost) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Changing the real, effective and saved ids together means root cannot be regained. It
    // happens in a forked child because the later tests still need root.
    if (setresuid(65534, 65534, 65534) != 0) _exit(10);
    bool bodyRan = false;
    RunResult result;
    std::string error;
    const bool started = RunFunction(
        DeviceLayout{},
        [&] {
          bodyRan = true;
          return 0;
        },
        result, error);
    // The child reports through its exit status: 10 when it could not give up root, 11 when the
    // sandbox started or the body ran in this very process, 12 when the run failed for some other
    // reason, and 0 for the expected refusal. _exit skips the exit handlers inherited from the
    // test program.
    _exit(started || bodyRan ? 11 : error.find("needs root") == std::string::npos ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DeviceSandboxTest, BackgroundCommandEndingBeforeItsReadyFileIsASetupError) {
  DeviceLayout layout;
  // The command ends at once and never creates its file, so waiting for the file alone would last
  // until the timeout. The run has to notice the end of the command.
  layout.backgroundCommands = {"exit 0"};
  layout.backgroundReadyFiles = {"/tmp/never"};
  RunResult result;
  std::string error;
  EXPECT_FALSE(RunFunction(
      layout, [] { return 0; }, result, error));
  EXPECT_NE(error.find("/tmp/never"), std::string::npos) << error;
}

TEST(DeviceSandboxTest, TimeoutKillsTheWholeDevice) {
  DeviceLayout layout;
  layout.timeoutSeconds = 1;
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout,
      [] {
        std::system("sleep 100 &");
        // With SIGTERM ignored and a second process left in the background, a polite request to
        // end would not be enough; only SIGKILL for the whole device stops this body.
        signal(SIGTERM, SIG_IGN);
        for (;;) pause();
        return 0;
      },
      result);
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.exited);
}

TEST(DeviceSandboxTest, FinalTreeShowsContentsModesLinksAndTimes) {
  DeviceLayout layout;
  DeviceEntry oldLog = DeviceEntry::File("/var/log/messages.3.gz", "old", 0600);
  oldLog.modificationTime = 1000000000;
  DeviceEntry directory = DeviceEntry::Directory("/lib/modules/2.6.35.3", 0700);
  // Creating a.ko below updates the directory's modification time. The declared time can only
  // survive if it is applied after the directory's contents are in place.
  directory.modificationTime = 1200000000;
  layout.entries = {
      oldLog,
      directory,
      DeviceEntry::File("/lib/modules/2.6.35.3/a.ko", "module"),
      DeviceEntry::File("/usr/bin/setuid-tool", "x", 04755),
      DeviceEntry::Symlink("/tmp/feeder-link", "/tmp/feeder"),
  };
  // This strict umask must affect only what the body creates. Declared entries keep their exact
  // modes, as the 04755 file shows, although 077 would strip its group and other bits.
  layout.umask = 077;
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout,
      [] {
        std::ofstream("/etc/written-inside") << "new";
        return 0;
      },
      result);
  const FileState* log = result.Find("/var/log/messages.3.gz");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->contents, "old");
  EXPECT_EQ(log->mode, 0600u);
  EXPECT_EQ(log->modificationTime, 1000000000);
  const FileState* modules = result.Find("/lib/modules/2.6.35.3");
  ASSERT_NE(modules, nullptr);
  EXPECT_EQ(modules->type, EntryType::Directory);
  EXPECT_EQ(modules->mode, 0700u);
  EXPECT_EQ(modules->modificationTime, 1200000000);
  ASSERT_NE(result.Find("/usr/bin/setuid-tool"), nullptr);
  EXPECT_EQ(result.Find("/usr/bin/setuid-tool")->mode, 04755u);
  const FileState* link = result.Find("/tmp/feeder-link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->type, EntryType::Symlink);
  EXPECT_EQ(link->linkTarget, "/tmp/feeder");
  const FileState* written = result.Find("/etc/written-inside");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->contents, "new");
  // A new file is requested with mode 0666, and 0666 & ~077 leaves 0600.
  EXPECT_EQ(written->mode, 0600u);  // the device's umask applies
  // The tree leaves out /proc and /dev, so neither of these may appear although both exist in the
  // device.
  EXPECT_EQ(result.Find("/proc/version"), nullptr);
  EXPECT_EQ(result.Find("/dev/log"), nullptr);
}

TEST(DeviceSandboxTest, HostFileEntryIsCopiedIn) {
  char hostDirectory[] = "/tmp/qv-sandbox-test-XXXXXX";
  ASSERT_NE(mkdtemp(hostDirectory), nullptr);
  const std::string hostFile = std::string(hostDirectory) + "/package";
  // The length is given explicitly because the data holds a zero byte, at which a plain C string
  // would end after "ud". The 11 bytes are 2 + 1 + 1 + 7, and a copy that treated them as text
  // would come back short.
  std::ofstream(hostFile, std::ios::binary) << std::string("ud\0\x01payload", 11);
  DeviceLayout layout;
  // The mode is passed explicitly because HostFile defaults to 0755. The target lies on the RAM
  // disk, so the copy must be made after that is mounted or the mount would hide it.
  layout.entries = {DeviceEntry::HostFile("/tmp/ramdisk/ud_1", hostFile, 0644)};
  RunResult result;
  ASSERT_RAN_FUNCTION(
      layout, [] { return 0; }, result);
  const FileState* copied = result.Find("/tmp/ramdisk/ud_1");
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->contents, std::string("ud\0\x01payload", 11));
  EXPECT_EQ(copied->mode, 0644u);
  unlink(hostFile.c_str());
  rmdir(hostDirectory);
}

}  // namespace
}  // namespace qv::sandbox
