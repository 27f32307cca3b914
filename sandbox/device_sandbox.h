// A throwaway device to run device code in.
//
// The upgrader and its cleanup code delete fixed system paths, kill processes
// by name, unmount the RAM disk and arm a watchdog. They must never do that to
// the machine they are tested on, so every such run happens here: in new
// mount and PID namespaces, under a fresh root (a size-limited tmpfs entered
// with chroot) that holds a busybox userland, stand-ins for pkill and
// watchdog, a recording /bin/sh, a syslog socket at /dev/log and a /proc of
// its own with a chosen "/proc/version". When the run ends, the namespaces
// go away and take every mount and process of the device with them.
//
// Needs root. When the device cannot be set up, the run fails with a reason;
// it never falls back to running on the host.
//
// What the device holds besides the declared entries: /bin/busybox with
// links for its common applets in /bin; /bin/sh, a recorder that logs every
// "sh -c" command line and hands over to busybox's shell; /usr/bin/pkill and
// /sbin/watchdog, stand-ins that record their arguments (pkill also signals
// the device's processes whose name is its pattern: /proc/PID/comm, the base
// name of argv[0], or of argv[1] for a script run by a shell; an exact
// match, not a regular expression); /etc/fstab listing "/tmp/ramdisk";
// /dev/null, zero, random, urandom and the log socket /dev/log; and
// "/tmp" (mode 1777). Programs see PATH=/usr/sbin:/usr/bin:/sbin:/bin,
// HOME=/root, and the caller's ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS.
//
// Call it from a single-threaded process (a test): the run forks the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::sandbox {

enum class EntryType { File, Directory, Symlink, Other };

// One item of the device's initial file tree. Parent directories are made
// as needed (mode 0755).
struct DeviceEntry {
  EntryType type = EntryType::File;
  std::string path;  // absolute, inside the device

  // File: its bytes come from hostSource when that is set, otherwise from
  // contents, and when size is set they are `size` zero bytes instead.
  std::string contents;
  std::string hostSource;
  std::optional<uint64_t> size;

  std::string linkTarget;                // Symlink
  unsigned mode = 0644;                  // File and Directory (permission bits, suid etc. allowed)
  std::optional<long> modificationTime;  // seconds since the epoch

  // The entry is bind-mounted over itself, read-only, so that it cannot be
  // removed (unlink and rm fail with EBUSY; nothing inside a directory can
  // be removed either), to show what code does when a deletion fails.
  // Files and directories only.
  bool immovable = false;

  static DeviceEntry File(const std::string& path, const std::string& contents,
                          unsigned mode = 0644);
  static DeviceEntry SizedFile(const std::string& path, uint64_t size, unsigned mode = 0644);
  static DeviceEntry HostFile(const std::string& path, const std::string& hostSource,
                              unsigned mode = 0755);
  static DeviceEntry Directory(const std::string& path, unsigned mode = 0755);
  static DeviceEntry Symlink(const std::string& path, const std::string& target);
};

// The state the device starts in.
struct DeviceLayout {
  // "/" is a tmpfs of rootSizeBytes. When rootFreeBytes is set, a filler
  // file is added after everything else so that exactly that many bytes are
  // available on "/" (rounded down to the 4,096-byte block).
  uint64_t rootSizeBytes = 256ull << 20;
  std::optional<uint64_t> rootFreeBytes;

  // "/tmp/ramdisk/" is a tmpfs of its own, listed in /etc/fstab as on the
  // device, unless ramdiskMounted is false (then it is a plain directory, or
  // absent when ramdiskPresent is false too).
  bool ramdiskMounted = true;
  bool ramdiskPresent = true;
  uint64_t ramdiskSizeBytes = 30ull << 20;
  // The delivered RAM disk's mode and owner: by default root's, mode 0755,
  // as the device delivers it; a test of another delivery says so.
  unsigned ramdiskMode = 0755;
  unsigned ramdiskUid = 0;
  unsigned ramdiskGid = 0;

  // "/proc/version": this text, or missing (nullopt: open() fails with
  // ENOENT; /proc then holds only the process directories and self, so
  // /proc/mounts is absent too: "mount" cannot list the mounts, while
  // mounting and unmounting a named point still work), or present but
  // impossible to open (procVersionUnopenable, which wins: open() fails
  // with ENXIO).
  std::optional<std::string> kernelVersion = std::string(
      "Linux version 2.6.35.3-00227-geccd148 (builder@host) (gcc version 4.4.4) #1 PREEMPT\n");
  bool procVersionUnopenable = false;

  std::vector<DeviceEntry> entries;

  // Shell command lines started in the background (through the device's
  // shell, not recorded among the program's commands) before the program
  // runs, for example a service manager. The run waits until each has
  // created the file named in backgroundReadyFiles, when one is given (a
  // command that ends before that is a setup error). Ready files are best
  // kept in RecordDirectory(): there they take no space on "/". When the
  // program ends, every process still running in the device is killed.
  // Do not end a command with "&": it is already started in the background,
  // with SIGINT at its default, while a shell's "&" would make it ignore
  // SIGINT for good (a script could not even trap it).
  std::vector<std::string> backgroundCommands;
  std::vector<std::string> backgroundReadyFiles;

  unsigned umask = 022;
  // The whole device is killed after this (counted from the start of its
  // set-up); the result then has timedOut, exited false, termSignal SIGKILL.
  unsigned timeoutSeconds = 60;
};

// A program to run in the device.
struct ProgramRun {
  // The built program; copied in with the ELF interpreter and shared
  // libraries it needs, each at its host path. A program run under an
  // emulator must be linked statically.
  std::string hostPath;
  std::string devicePath = "/usr/bin/upgrader";
  std::vector<std::string> argv;  // argv[0] included; empty means {devicePath}
  // e.g. /usr/bin/qemu-arm-static: copied in at the same path and started as
  // "EMULATOR -0 argv[0] devicePath argv[1]...".
  std::string emulatorHostPath;
  std::vector<std::pair<std::string, std::string>>
      extraFiles;  // host path -> device path (mode kept)
  // RLIMIT_AS of the program, set just before it starts (inherited by every
  // process it starts): it then gets ENOMEM from mmap and brk, so allocations
  // fail as on a device short of memory. Counts the whole address space,
  // libraries and stack included. Unusable for a sanitized program (its
  // shadow memory alone is terabytes) or one run under an emulator (qemu
  // reserves the guest's address space); the program then does not start.
  std::optional<uint64_t> addressSpaceLimitBytes;
};

struct SyslogRecord {
  int priority = -1;     // the <N> of the datagram: facility * 8 + level
  std::string identity;  // the tag before ": "
  std::string message;   // the text after "identity: ", line end included
};

struct FileState {
  std::string path;
  EntryType type = EntryType::Other;
  unsigned mode = 0;  // st_mode & 07777
  unsigned uid = 0;
  unsigned gid = 0;
  uint64_t size = 0;
  long modificationTime = 0;  // seconds since the epoch
  std::string linkTarget;
  std::string contents;  // regular files of at most 1 MiB
};

struct MountState {
  std::string mountPoint;  // as seen inside the device
  std::string fsType;
  std::string options;  // super options, e.g. "rw,size=30720k"
};

struct RunResult {
  bool exited = false;  // ended by exit (exitStatus) rather than by a signal
  int exitStatus = -1;
  int termSignal = 0;
  bool timedOut = false;

  std::string standardOutput;
  std::string standardError;

  std::vector<std::string> shellCommands;  // every "sh -c" argument, in order
  std::vector<SyslogRecord> syslog;
  std::vector<std::vector<std::string>> pkillCalls;     // arguments of each pkill call
  std::vector<std::vector<std::string>> watchdogCalls;  // arguments of each watchdog call

  // Files the device's own programs wrote to the record directory
  // (RecordDirectory() inside the device), by file name ("dir/name" for a
  // file in a subdirectory), with their contents.
  std::vector<std::pair<std::string, std::string>> records;

  uint64_t rootFreeBytesAfter = 0;
  // Every entry under "/" in path order ("/" first), not following links
  // and without /proc, /dev and the record directory; it includes the
  // sandbox's own files (/bin, /lib, ...).
  std::vector<FileState> finalTree;
  // From the device's mountinfo: "/", the record directory, "/proc" (and a
  // bind over "/proc/version"), "/tmp/ramdisk" and immovable entries, plus
  // whatever the program mounted, in mount order.
  std::vector<MountState> finalMounts;

  const FileState* Find(const std::string& path) const;
  const std::string* Record(const std::string& name) const;
};

// Where, inside the device, programs placed there by a test may write
// records; it is a small mount of its own, so it does not change the free
// space of "/".
const char* RecordDirectory();

// Runs `program` once inside a fresh device built from `layout`.
// True when the device was set up and the program ran (whatever its exit
// status); false with `error` set when the device could not be set up.
bool RunProgram(const DeviceLayout& layout, const ProgramRun& program, RunResult& result,
                std::string& error);

// Runs `body` in a child process inside a fresh device built from `layout`;
// its return value is the exit status. For testing library code that
// touches fixed device paths. Same result contract as RunProgram.
// The body is a forked copy of the caller: test assertions made in it are
// lost (return a status or write records instead), and it must return
// rather than call exit(), which would run the caller's exit handlers.
bool RunFunction(const DeviceLayout& layout, const std::function<int()>& body, RunResult& result,
                 std::string& error);

}  // namespace qv::sandbox
