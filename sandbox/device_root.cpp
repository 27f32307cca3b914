/*
 * Fills the device's root with a userland, device nodes, a record mount, the ramdisk, the declared
 * entries and the copied host files. Paths are absolute, so PopulateDeviceRoot must run in a
 * process whose root is already the device's. Its steps run in a fixed order, from basic
 * directories to modification times and read-only mounts, and the first failure stops it with
 * `error` set. Source descriptors in the plan are borrowed and stay open. PatchBusyboxSelfExec
 * works on the image in memory, so it has to be applied before that image is written.
 */
#include "sandbox/device_root.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "sandbox/record_log.h"

namespace qv::sandbox {
namespace {

using upgrader::utils::ReadOnceAt;
using upgrader::utils::SystemErrorText;
using upgrader::utils::UniqueFd;
using upgrader::utils::WriteAll;

// 67108864 bytes. The records get a tmpfs of their own, so they take nothing from the space on
// "/".
constexpr uint64_t kRecordMountBytes = 64ull << 20;

// An existing directory counts as success but keeps its old mode, so callers that need an exact
// mode set it afterwards. lstat makes a symbolic link to a directory an error.
bool MakeDirectory(const std::string& path, unsigned mode, std::string& error) {
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  struct stat status;
  if (errno == EEXIST && lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return true;
  }
  error = SystemErrorText("Couldn't create directory ", path, errno);
  return false;
}

bool MakeParents(const std::string& path, std::string& error) {
  // The search starts behind the root's slash and leaves out the last component: "/a/b/c" creates
  // "/a" and then "/a/b".
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (!MakeDirectory(path.substr(0, slash), 0755, error)) return false;
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& contents, unsigned mode,
               std::string& error) {
  if (!MakeParents(path, error)) return false;
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // The mode is set explicitly because the one given to open has no effect on a file that already
  // exists.
  if (!fd.Valid() || !WriteAll(fd.Get(), contents.data(), contents.size()) ||
      fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0) {
    error = SystemErrorText("Couldn't write ", path, errno);
    return false;
  }
  return true;
}

bool CopyFile(int sourceFd, const std::string& path, unsigned mode, std::string& error) {
  if (!MakeParents(path, error)) return false;
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    error = SystemErrorText("Couldn't create ", path, errno);
    return false;
  }
  uint64_t offset = 0;
  char buffer[65536];
  for (;;) {
    // Reads at explicit offsets, so the descriptor's own position doesn't matter and one source
    // can be copied repeatedly. With full reads, 150000 bytes arrive as 65536, 65536 and 18928,
    // and then 0 ends the loop.
    const ssize_t count = ReadOnceAt(sourceFd, buffer, sizeof buffer, offset);
    if (count < 0 || !WriteAll(fd.Get(), buffer, static_cast<size_t>(count < 0 ? 0 : count))) {
      error = SystemErrorText("Couldn't copy into ", path, errno);
      return false;
    }
    if (count == 0) break;
    offset += static_cast<uint64_t>(count);
  }
  if (fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0) {
    error = SystemErrorText("Couldn't set the mode of ", path, errno);
    return false;
  }
  return true;
}

bool MakeLink(const std::string& existing, const std::string& path, bool hard, std::string& error) {
  if (!MakeParents(path, error)) return false;
  // Lets a link replace an earlier file or link. The result is ignored because the path is often
  // absent; a directory stays in place and makes the link call fail.
  unlink(path.c_str());
  const int result =
      hard ? link(existing.c_str(), path.c_str()) : symlink(existing.c_str(), path.c_str());
  if (result != 0) {
    error = SystemErrorText("Couldn't link ", path, errno);
    return false;
  }
  return true;
}

bool MountTmpfs(const std::string& path, const std::string& name, const std::string& options,
                std::string& error) {
  if (mount(name.c_str(), path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error = SystemErrorText("Couldn't mount tmpfs on ", path, errno);
    return false;
  }
  return true;
}

bool BuildUserland(const RootPlan& plan, std::string& error) {
  // Parents stand before their children, since MakeDirectory creates a single level.
  for (const char* directory :
       {"/bin", "/sbin", "/usr", "/usr/bin", "/usr/sbin", "/lib", "/lib/sandbox", "/etc", "/dev",
        "/proc", "/root", kDeviceRecordDirectory}) {
    if (!MakeDirectory(directory, 0755, error)) return false;
  }
  if (!MakeDirectory("/tmp", 01777, error) || chmod("/tmp", 01777) != 0) {
    // MakeDirectory fills in `error` itself, so an empty text means that chmod was the call that
    // failed.
    if (error.empty()) error = SystemErrorText("Couldn't set the mode of ", "/tmp", errno);
    return false;
  }
  if (!WriteFile("/bin/busybox", plan.busyboxImage, 0755, error)) return false;
  for (const std::string& applet : BusyboxAppletLinks()) {
    // The target is relative and resolves within /bin, whereas the shell link below lies elsewhere
    // and names the full path.
    if (!MakeLink("busybox", "/bin/" + applet, false, error)) return false;
  }
  if (!MakeLink("/bin/busybox", kBusyboxShellPath, false, error) ||
      !CopyFile(plan.standInFd, "/bin/sh", 0755, error) ||
      !MakeLink("/bin/sh", "/sbin/watchdog", true, error) ||
      !MakeLink("/bin/sh", "/usr/bin/pkill", true, error)) {
    return false;
  }
  // "mount -t tmpfs -o size=30M /tmp/ramdisk/" names no source: mount looks
  // the mount point up here. The entry is the documented device's, mode 0755.
  return WriteFile("/etc/fstab", "tmpfs /tmp/ramdisk tmpfs mode=0755 0 0\n", 0644, error) &&
         WriteFile("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644, error) &&
         WriteFile("/etc/group", "root:x:0:\n", 0644, error);
}

bool BuildDevices(const RootPlan& plan, std::string& error) {
  struct Node {
    const char* path;
    unsigned major;
    unsigned minor;
  };
  for (const Node& node : {Node{"/dev/null", 1, 3}, Node{"/dev/zero", 1, 5},
                           Node{"/dev/random", 1, 8}, Node{"/dev/urandom", 1, 9}}) {
    // mknod fails if the node exists, so this has to run once on a fresh root. The chmod makes the
    // mode independent of the umask.
    if (mknod(node.path, S_IFCHR | 0666, makedev(node.major, node.minor)) != 0 ||
        chmod(node.path, 0666) != 0) {
      error = SystemErrorText("Couldn't create device ", node.path, errno);
      return false;
    }
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  // Binding here creates the name inside the device, while the supervisor reads from the same
  // socket. Senders need write permission on the node, hence mode 0666.
  if (bind(plan.syslogSocketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod("/dev/log", 0666) != 0) {
    error = SystemErrorText("Couldn't bind the log socket ", "/dev/log", errno);
    return false;
  }
  if (!MountTmpfs(kDeviceRecordDirectory, "device-records",
                  "mode=1777,size=" + std::to_string(kRecordMountBytes), error)) {
    return false;
  }
  // Made after the mount, which would otherwise hide it.
  return MakeDirectory(kStandInRecordDirectory, 01777, error);
}

bool BuildRamdisk(const DeviceLayout& layout, std::string& error) {
  // Without a ramdisk directory the mounted flag has no effect. Owner and mode are set after the
  // mount, because a mounted tmpfs has a root directory of its own.
  if (!layout.ramdiskPresent) return true;
  if (!MakeDirectory("/tmp/ramdisk", 0755, error)) return false;
  if (layout.ramdiskMounted &&
      !MountTmpfs("/tmp/ramdisk", "tmpfs", "size=" + std::to_string(layout.ramdiskSizeBytes),
                  error)) {
    return false;
  }
  // The mount's root or the plain directory, as delivered.
  if (chown("/tmp/ramdisk", static_cast<uid_t>(layout.ramdiskUid),
            static_cast<gid_t>(layout.ramdiskGid)) != 0 ||
      chmod("/tmp/ramdisk", static_cast<mode_t>(layout.ramdiskMode)) != 0) {
    error = SystemErrorText("Couldn't set the owner and mode of ", "/tmp/ramdisk", errno);
    return false;
  }
  return true;
}

bool BuildEntry(const DeviceEntry& entry, int sourceFd, std::string& error) {
  const std::string& path = entry.path;
  switch (entry.type) {
    case EntryType::Directory:
      // The directory may already exist, for instance as the parent of an earlier entry with mode
      // 0755, so the declared mode is applied by chmod in either case.
      if (!MakeParents(path, error) || !MakeDirectory(path, 0700, error)) return false;
      if (chmod(path.c_str(), static_cast<mode_t>(entry.mode)) != 0) {
        error = SystemErrorText("Couldn't set the mode of ", path, errno);
        return false;
      }
      return true;
    case EntryType::Symlink:
      return MakeLink(entry.linkTarget, path, false, error);
    case EntryType::File:
      break;
    case EntryType::Other:
      error = "Entry " + path + ": only files, directories and symbolic links can be declared";
      return false;
  }
  // A host source wins over the other two forms, and a declared size wins over `contents`, which
  // is then ignored.
  if (sourceFd >= 0) return CopyFile(sourceFd, path, entry.mode, error);
  if (!entry.size) return WriteFile(path, entry.contents, entry.mode, error);
  if (!WriteFile(path, std::string(), entry.mode, error)) return false;
  if (*entry.size == 0) return true;
  // Allocated, not sparse: a sized file takes its space on "/" as a real
  // file would, and frees it when deleted.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  // posix_fallocate returns its error number and does not set errno, so the message uses `result`.
  // A size beyond the free space ends here as an error.
  const int result =
      fd.Valid() ? posix_fallocate(fd.Get(), 0, static_cast<off_t>(*entry.size)) : errno;
  if (result != 0) {
    error = SystemErrorText("Couldn't allocate " + std::to_string(*entry.size) + " bytes for ",
                            path, result);
    return false;
  }
  return true;
}

bool SetModificationTime(const DeviceEntry& entry, std::string& error) {
  if (!entry.modificationTime) return true;
  const timespec times[2] = {{*entry.modificationTime, 0}, {*entry.modificationTime, 0}};
  // Stamps a symbolic link itself, not its target. Access and modification time get the same whole
  // second.
  if (utimensat(AT_FDCWD, entry.path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    error = SystemErrorText("Couldn't set the modification time of ", entry.path, errno);
    return false;
  }
  return true;
}

// Bound over itself and made read-only: unlink fails with EBUSY on the
// entry itself, and anything inside it cannot be removed either.
bool MakeImmovable(const DeviceEntry& entry, std::string& error) {
  const char* path = entry.path.c_str();
  // Two calls are needed: Linux ignores MS_RDONLY when a bind mount is created and applies it on
  // the remount.
  if (mount(path, path, nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    error = SystemErrorText("Couldn't make immovable ", entry.path, errno);
    return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& BusyboxAppletLinks() {
  static const std::vector<std::string> applets = {
      "[",      "[[",        "ash",      "awk",      "basename", "cat",       "chmod",    "chown",
      "cmp",    "cp",        "cut",      "date",     "dd",       "df",        "diff",     "dirname",
      "du",     "echo",      "egrep",    "env",      "expr",     "fallocate", "false",    "fgrep",
      "find",   "grep",      "gunzip",   "gzip",     "head",     "hexdump",   "hostname", "id",
      "kill",   "killall",   "ln",       "logger",   "ls",       "md5sum",    "mkdir",    "mkfifo",
      "mknod",  "mktemp",    "more",     "mount",    "mv",       "od",        "pidof",    "printf",
      "ps",     "pwd",       "readlink", "realpath", "rm",       "rmdir",     "sed",      "seq",
      "setsid", "sha256sum", "sleep",    "sort",     "stat",     "sync",      "tail",     "tar",
      "tee",    "test",      "timeout",  "touch",    "tr",       "true",      "truncate", "umount",
      "uname",  "uniq",      "unlink",   "usleep",   "wc",       "which",     "xargs",    "yes",
      "zcat"};
  return applets;
}

bool PatchBusyboxSelfExec(std::string& image) {
  // Busybox's shell re-executes "/proc/self/exe" to run an applet, so a
  // stand-in on PATH named like an applet (watchdog) would never run. With
  // the path gone, the shell falls back to searching PATH, as a busybox
  // without its standalone-shell feature does.
  static const std::string selfExec = "/proc/self/exe";
  bool found = false;
  for (size_t at = image.find(selfExec); at != std::string::npos;
       at = image.find(selfExec, at + 1)) {
    // Changes the last character, giving "/proc/self/ex_". The length stays the same, so nothing
    // else in the binary moves.
    image[at + selfExec.size() - 1] = '_';
    found = true;
  }
  return found;
}

bool PopulateDeviceRoot(const RootPlan& plan, std::string& error) {
  const DeviceLayout& layout = *plan.layout;
  umask(0);
  if (!BuildUserland(plan, error) || !BuildDevices(plan, error) || !BuildRamdisk(layout, error)) {
    return false;
  }
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    // `entrySources` must have a value for each entry; a negative one means that the content comes
    // from the entry itself.
    if (!BuildEntry(layout.entries[i], plan.entrySources[i], error)) return false;
  }
  // Written after the entries, so a copied program or library replaces an entry declared at the
  // same path.
  for (const HostCopy& copy : plan.copies) {
    if (!CopyFile(copy.sourceFd, copy.devicePath, copy.mode, error)) return false;
  }
  // Times are set only once everything exists: creating an entry changes
  // the time of its directory.
  for (size_t i = layout.entries.size(); i-- > 0;) {
    if (!SetModificationTime(layout.entries[i], error)) return false;
  }
  // Comes last because nothing below an immovable directory can be created or changed once it is
  // read-only.
  for (const DeviceEntry& entry : layout.entries) {
    if (entry.immovable && !MakeImmovable(entry, error)) return false;
  }
  return true;
}

}  // namespace qv::sandbox
