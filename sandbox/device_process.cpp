/*
 * Builds a device in fresh mount and PID namespaces, runs a program or body in it and gathers what
 * it left behind. Control goes from the layout check to opening host files, mounting, opening
 * shared descriptors and forking the init; the parent then watches, reaps and collects. Host files
 * are opened before the mounts, because a tmpfs then covers the workspace. Parent and init share
 * the mount namespace and the descriptors opened before the fork, so the parent can inspect the
 * root afterwards. A step that fails returns false with its error text, which travels in the
 * outcome.
 */
#include "sandbox/device_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "sandbox/device_init.h"
#include "sandbox/device_root.h"
#include "sandbox/final_state.h"
#include "sandbox/record_log.h"
#include "sandbox/result_codec.h"
#include "sandbox/shared_libraries.h"
#include "sandbox/syslog_record.h"

#ifndef QV_SANDBOX_STANDIN_PATH
#error "QV_SANDBOX_STANDIN_PATH must name the built stand-in binary"
#endif

namespace qv::sandbox {
namespace {

using upgrader::utils::ReadAll;
using upgrader::utils::ReadAllFromStart;
using upgrader::utils::ReadOnce;
using upgrader::utils::SystemErrorText;
using upgrader::utils::UniqueFd;
using upgrader::utils::WriteAll;

constexpr const char kHostBusybox[] = "/bin/busybox";

// Opens `relativePath` below `directoryFd` without following any link, so
// nothing the device left behind can point the sandbox outside its root.
UniqueFd OpenBelow(int directoryFd, const std::string& relativePath, int flags) {
  // Duplicated so that the walk can replace its directory at each step while the caller's
  // descriptor stays open.
  UniqueFd current(dup(directoryFd));
  size_t start = 0;
  // One component per pass: for "var/log/app" it opens "var" and "log" as directories and "app"
  // with the caller's flags. A failed step leaves `current` invalid, which ends the loop. The path
  // must not start with a slash: the first name would be empty and openat would fail with ENOENT.
  while (current.Valid()) {
    const size_t slash = relativePath.find('/', start);
    const std::string name = relativePath.substr(start, slash - start);
    const bool last = slash == std::string::npos;
    UniqueFd next(openat(current.Get(), name.c_str(),
                         (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
    if (last) return next;
    current = std::move(next);
    start = slash + 1;
  }
  return current;
}

bool ValidateLayout(const DeviceLayout& layout, std::string& error) {
  for (const DeviceEntry& entry : layout.entries) {
    // A size below two rejects both "" and "/"; "/etc/" fails on its last character, while "/etc"
    // passes.
    if (entry.path.size() < 2 || entry.path[0] != '/' || entry.path.back() == '/') {
      error = "Device entry path must be absolute and name a file: \"" + entry.path + "\"";
      return false;
    }
    // An immovable entry is bind-mounted over itself, and mount follows a symbolic link, so it
    // would act on the target instead.
    if (entry.immovable && entry.type != EntryType::File && entry.type != EntryType::Directory) {
      error = "Only files and directories can be immovable: " + entry.path;
      return false;
    }
  }
  // Fewer ready files than commands is accepted: three commands with one ready file pass, one
  // command with two does not.
  if (layout.backgroundReadyFiles.size() > layout.backgroundCommands.size()) {
    error = "More background ready files than background commands";
    return false;
  }
  // With zero seconds WatchDevice would find the deadline reached on its first pass and kill the
  // init at once.
  if (layout.timeoutSeconds == 0) {
    error = "Device timeout must be at least one second";
    return false;
  }
  return true;
}

// The environment of every program of the device: a fixed one, plus the
// sanitizer settings of the caller, so sanitized programs behave the same
// inside as in the test that runs them.
std::vector<std::string> DeviceEnvironment() {
  std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                                          "SHELL=/bin/sh", "USER=root", "LOGNAME=root"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* value = getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

// Host content gathered before the fork. `entrySources` runs parallel to the layout's entries,
// with an invalid descriptor where an entry has no host source. `copies` refers by number to
// descriptors that `copySources` owns, so this object must outlive the fork.
struct HostFiles {
  std::string busyboxImage;
  UniqueFd standIn;
  std::vector<UniqueFd> entrySources;
  std::vector<UniqueFd> copySources;
  std::vector<HostCopy> copies;
};

bool OpenHostFile(const std::string& path, UniqueFd& fd, std::string& error) {
  fd = UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    error = SystemErrorText("Couldn't open host file ", path, errno);
    return false;
  }
  return true;
}

bool AddCopy(HostFiles& files, const std::string& hostPath, const std::string& devicePath,
             std::string& error) {
  UniqueFd fd;
  struct stat status;
  if (!OpenHostFile(hostPath, fd, error)) return false;
  if (fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    error = "Host file " + hostPath + " is not a regular file";
    return false;
  }
  if (devicePath.empty() || devicePath[0] != '/') {
    error = "Device path for " + hostPath + " must be absolute: \"" + devicePath + "\"";
    return false;
  }
  // Keeps permission, set-ID and sticky bits and drops the file type: 0100755 becomes 0755. The
  // number is recorded before ownership moves to `copySources` on the next line.
  files.copies.push_back(HostCopy{fd.Get(), devicePath, status.st_mode & 07777});
  files.copySources.push_back(std::move(fd));
  return true;
}

bool OpenHostFiles(const DeviceRunRequest& request, HostFiles& files, std::string& error) {
  UniqueFd busybox;
  if (!OpenHostFile(kHostBusybox, busybox, error)) {
    error += " (the device's userland comes from Debian's busybox-static)";
    return false;
  }
  ReadAllFromStart(busybox.Get(), files.busyboxImage);
  // An empty image fails here too, since it cannot contain the path that the patch looks for.
  if (!PatchBusyboxSelfExec(files.busyboxImage)) {
    error = std::string(kHostBusybox) + " does not look like a busybox binary";
    return false;
  }
  if (!OpenHostFile(QV_SANDBOX_STANDIN_PATH, files.standIn, error)) return false;
  for (const DeviceEntry& entry : request.layout->entries) {
    // Every entry gets a slot, even one without a host source, because PopulateDeviceRoot pairs
    // entry i with source i.
    files.entrySources.emplace_back();
    if (entry.type == EntryType::File && !entry.hostSource.empty() &&
        !OpenHostFile(entry.hostSource, files.entrySources.back(), error)) {
      return false;
    }
  }
  // A body is a function already present in the forked process, so no binary or library has to be
  // copied for it.
  if (request.program == nullptr) return true;
  const ProgramRun& program = *request.program;
  const bool emulated = !program.emulatorHostPath.empty();
  std::vector<std::string> libraries;
  if (!FindSharedLibraries(program.hostPath, emulated, libraries, error) ||
      !AddCopy(files, program.hostPath, program.devicePath, error)) {
    return false;
  }
  for (const std::string& library : libraries) {
    if (!AddCopy(files, library, library, error)) return false;
  }
  if (emulated && !AddCopy(files, program.emulatorHostPath, program.emulatorHostPath, error)) {
    return false;
  }
  // Added last: copies are written in this order and each truncates its target, so an extra file
  // replaces an earlier copy at the same device path.
  for (const auto& [hostPath, devicePath] : program.extraFiles) {
    if (!AddCopy(files, hostPath, devicePath, error)) return false;
  }
  return true;
}

// Drains the socket without blocking; an empty queue makes recv fail, which ends the loop. A
// datagram above 262144 bytes is cut to the buffer's size, and an empty one still yields a record.
void ReceiveSyslog(int socketFd, std::vector<SyslogRecord>& records) {
  std::string buffer(1 << 18, '\0');
  for (;;) {
    const ssize_t count = recv(socketFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return;
    SyslogRecord record;
    ParseSyslogDatagram(buffer.substr(0, static_cast<size_t>(count)), record);
    records.push_back(record);
  }
}

// The payloads of the record file at `devicePath`; none when no stand-in
// wrote one. False with `error` set when it cannot be read or is damaged.
bool ReadRecordFile(int rootFd, const char* devicePath, std::vector<std::string>& payloads,
                    std::string& error) {
  UniqueFd fd = OpenBelow(rootFd, devicePath + 1, O_RDONLY);
  if (!fd.Valid() && errno == ENOENT) return true;
  std::string bytes;
  if (!fd.Valid() || !ReadAllFromStart(fd.Get(), bytes)) {
    error = SystemErrorText("Couldn't read the record file ", devicePath, errno);
    return false;
  }
  if (!DecodeRecords(bytes, payloads)) {
    error = std::string("The record file ") + devicePath + " is damaged after " +
            std::to_string(payloads.size()) + " records";
    return false;
  }
  return true;
}

void ReadUserRecords(int directoryFd, std::vector<std::pair<std::string, std::string>>& records) {
  // Whole, however long: the record directory is a small mount of its own,
  // and a log of the emulated program's system calls can pass 1 MiB.
  std::vector<FileState> files;
  ReadFinalTree(directoryFd, files, UINT64_MAX);
  for (const FileState& file : files) {
    const std::string name = file.path.substr(1);
    // Leaves out directories and links, and names that begin with the eight characters ".sandbox",
    // such as ".sandbox/x".
    if (file.type != EntryType::File || name.compare(0, 8, ".sandbox") == 0) continue;
    records.emplace_back(name, file.contents);
  }
}

// A record file that cannot be read or decoded fails the run: the commands it
// lost would otherwise look as if they had never been run.
bool CollectResult(int rootFd, const std::string& rootPath, RunResult& result, std::string& error) {
  std::vector<std::string> shell, pkill, watchdog;
  // All three files are decoded before `result` is touched, so a damaged one leaves its command
  // lists as they were.
  if (!ReadRecordFile(rootFd, kShellRecordFile, shell, error) ||
      !ReadRecordFile(rootFd, kPkillRecordFile, pkill, error) ||
      !ReadRecordFile(rootFd, kWatchdogRecordFile, watchdog, error)) {
    return false;
  }
  result.shellCommands.insert(result.shellCommands.end(), shell.begin(), shell.end());
  for (const std::string& call : pkill) result.pkillCalls.push_back(DecodeArguments(call));
  for (const std::string& call : watchdog) result.watchdogCalls.push_back(DecodeArguments(call));
  UniqueFd records = OpenBelow(rootFd, kDeviceRecordDirectory + 1, O_RDONLY | O_DIRECTORY);
  if (records.Valid()) ReadUserRecords(records.Get(), result.records);
  result.rootFreeBytesAfter = FreeBytes(rootFd);
  ReadFinalTree(rootFd, result.finalTree);
  // This process shares the mount namespace with the init, so its own mountinfo lists the device's
  // mounts. If it cannot be read the run still succeeds, with `finalMounts` unchanged.
  UniqueFd mountInfo(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  std::string mounts;
  if (mountInfo.Valid() && ReadAll(mountInfo.Get(), mounts))
    result.finalMounts = ParseDeviceMounts(mounts, rootPath);
  return true;
}

// New mount and PID namespaces for the device, private mounts, and the
// device's "/" as a tmpfs of `rootSizeBytes` at `rootPath` inside a tmpfs
// over `workspace`.
bool MountDeviceFileSystems(const std::string& workspace, const std::string& rootPath,
                            uint64_t rootSizeBytes, std::string& error) {
  // CLONE_NEWPID leaves the caller in its old PID namespace and applies to children forked later.
  // The init must therefore be forked after this call, and as the first child it becomes process
  // 1.
  if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
    error = SystemErrorText("Couldn't create mount and PID namespaces (needs root) for ",
                            "the device", errno);
    return false;
  }
  // Private first: nothing mounted from here on may reach the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = SystemErrorText("Couldn't make mounts private for ", "the device", errno);
    return false;
  }
  // The outer tmpfs holds the supervisor's own files beside the root. The inner one is mounted
  // without MS_NODEV, because /dev/null and its like are created in it and must open as devices. A
  // 32 MiB root gives the options "mode=0755,size=33554432".
  if (mount("device-sandbox", workspace.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0 ||
      mkdir(rootPath.c_str(), 0755) != 0 ||
      mount("rootfs", rootPath.c_str(), "tmpfs", 0,
            ("mode=0755,size=" + std::to_string(rootSizeBytes)).c_str()) != 0) {
    error = SystemErrorText("Couldn't mount the device's file systems on ", rootPath, errno);
    return false;
  }
  return true;
}

// The socket the init binds at the device's /dev/log, with room for a
// chatty program's datagrams between two polls.
bool OpenSyslogSocket(UniqueFd& socketFd, std::string& error) {
  // Created here but bound by the init from inside its root. Both hold the same socket, so the
  // supervisor can read what is sent to the device's /dev/log.
  socketFd = UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socketFd.Valid()) {
    error = SystemErrorText("Couldn't create the log socket for ", "/dev/log", errno);
    return false;
  }
  const int receiveBuffer = 8 << 20;
  setsockopt(socketFd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer);
  return true;
}

// What the init binds over /proc/version: a file with the declared text, a
// socket (which open() refuses with ENXIO, as permission bits cannot for
// root), or nothing.
bool MakeVersionReplacement(const DeviceLayout& layout, const std::string& workspace,
                            UniqueFd& version, std::string& error) {
  // Takes precedence over a declared version text when both are set.
  if (layout.procVersionUnopenable) {
    const std::string socketPath = workspace + "/version.socket";
    UniqueFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // The length is tested before bind, so a path that snprintf had to cut short is not bound.
    if (!socketFd.Valid() || socketPath.size() >= sizeof address.sun_path ||
        bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      error = SystemErrorText("Couldn't create the socket ", socketPath, errno);
      return false;
    }
    // O_PATH refers to the node without opening it, which works for a socket as well. The node
    // outlasts `socketFd`, since closing a bound socket does not remove its name.
    version = UniqueFd(open(socketPath.c_str(), O_PATH | O_CLOEXEC));
  } else if (layout.kernelVersion) {
    const std::string versionPath = workspace + "/version";
    UniqueFd file(open(versionPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444));
    if (!file.Valid() || !WriteAll(file.Get(), *layout.kernelVersion)) {
      error = SystemErrorText("Couldn't write ", versionPath, errno);
      return false;
    }
    version = UniqueFd(open(versionPath.c_str(), O_PATH | O_CLOEXEC));
  } else {
    return true;
  }
  if (!version.Valid()) {
    error = SystemErrorText("Couldn't open the /proc/version replacement in ", workspace, errno);
    return false;
  }
  return true;
}

// Everything the supervisor holds open for the run of one device.
struct DeviceFiles {
  UniqueFd syslogSocket;
  UniqueFd rootFd;
  // Shared with the init, which sizes it once the root is populated; held
  // here so the space stays taken until the free space after the run has
  // been measured.
  UniqueFd filler;
  UniqueFd standardOutput;
  UniqueFd standardError;
  UniqueFd version;
};

bool OpenDeviceFiles(const DeviceLayout& layout, const std::string& workspace,
                     const std::string& rootPath, DeviceFiles& files, std::string& error) {
  if (!OpenSyslogSocket(files.syslogSocket, error)) return false;
  // Opened after the mount, so it refers to the root of the tmpfs and not to the directory beneath
  // it.
  files.rootFd = UniqueFd(open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!files.rootFd.Valid()) {
    error = SystemErrorText("Couldn't open ", rootPath, errno);
    return false;
  }
  if (layout.rootFreeBytes) {
    // O_TMPFILE makes a file without a name: it can take space on "/" but has no entry to appear
    // in the final tree, and the space returns when the last descriptor closes.
    files.filler = UniqueFd(openat(files.rootFd.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!files.filler.Valid()) {
      error = SystemErrorText("Couldn't create the filler file on ", "/", errno);
      return false;
    }
  }
  // Both files lie beside the root, not in it, so output uses none of the device's space. They are
  // opened for reading too, because the supervisor reads them back through the same descriptors.
  const std::string outputPath = workspace + "/stdout";
  const std::string errorPath = workspace + "/stderr";
  files.standardOutput =
      UniqueFd(open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  files.standardError =
      UniqueFd(open(errorPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!files.standardOutput.Valid() || !files.standardError.Valid()) {
    error = SystemErrorText("Couldn't create the output files in ", workspace, errno);
    return false;
  }
  return MakeVersionReplacement(layout, workspace, files.version, error);
}

// Collects the device's log and the init's report until the init ends or
// the time is up (then the whole device is killed). False with `error` set
// when waiting itself failed.
bool WatchDevice(pid_t init, const DeviceFiles& files, int statusFd, unsigned timeoutSeconds,
                 RunResult& result, std::string& report, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      kill(init, SIGKILL);  // takes every process of the device with it
      result.timedOut = true;
      break;
    }
    pollfd fds[2] = {{files.syslogSocket.Get(), POLLIN, 0}, {statusFd, POLLIN, 0}};
    // Waits at most one second per pass. The cap also keeps the value within an int: 3000000
    // seconds are 3000000000 milliseconds, more than INT_MAX. An interrupted or empty wait goes
    // round again and recomputes the time left.
    const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(remaining.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      kill(init, SIGKILL);
      error = SystemErrorText("Couldn't wait for ", "the device", errno);
      return false;
    }
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) ReceiveSyslog(files.syslogSocket.Get(), result.syslog);
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t count = ReadOnce(statusFd, buffer, sizeof buffer);
      // End of file comes once the last write end is closed. The report may arrive in several
      // pieces, so it is decoded after the loop.
      if (count <= 0) break;
      report.append(buffer, static_cast<size_t>(count));
    }
  }
  int initStatus = 0;
  while (waitpid(init, &initStatus, 0) < 0 && errno == EINTR) {
  }
  // The kernel ends a PID namespace's other processes along with its process 1, so nothing more is
  // sent by now; this takes the datagrams queued since the last poll.
  ReceiveSyslog(files.syslogSocket.Get(), result.syslog);
  // A timeout is a result, not a failure. The report may be missing or cut off at this point, so
  // it is not decoded.
  if (result.timedOut) {
    result.exited = false;
    result.termSignal = SIGKILL;
    return true;
  }
  InitReport decoded;
  if (!DecodeInitReport(report, decoded)) {
    error =
        "The device's init ended without a result (wait status " + std::to_string(initStatus) + ")";
    return false;
  }
  if (decoded.failed) {
    error = decoded.error;
    return false;
  }
  // Uses the wait status from the report, not the init's own. 0x0300 gives exited, exit status 3
  // and signal 0; 9 gives not exited, exit status -1 and signal 9.
  result.exited = WIFEXITED(decoded.waitStatus);
  result.exitStatus = result.exited ? WEXITSTATUS(decoded.waitStatus) : -1;
  result.termSignal = WIFSIGNALED(decoded.waitStatus) ? WTERMSIG(decoded.waitStatus) : 0;
  return true;
}

bool RunDevice(const DeviceRunRequest& request, RunResult& result, std::string& error) {
  const DeviceLayout& layout = *request.layout;
  if (!ValidateLayout(layout, error)) return false;
  HostFiles hostFiles;
  if (!OpenHostFiles(request, hostFiles, error)) return false;

  char resolved[PATH_MAX];
  // The kernel lists mount points by resolved path, so a link in the workspace path would keep
  // `rootPath` from matching them in CollectResult.
  if (realpath(request.workspace.c_str(), resolved) == nullptr) {
    error = SystemErrorText("Couldn't resolve ", request.workspace, errno);
    return false;
  }
  const std::string workspace = resolved;
  const std::string rootPath = workspace + "/root";
  DeviceFiles files;
  if (!MountDeviceFileSystems(workspace, rootPath, layout.rootSizeBytes, error) ||
      !OpenDeviceFiles(layout, workspace, rootPath, files, error)) {
    return false;
  }

  // The plan borrows descriptors by number. `hostFiles` and `files` own them and live until this
  // function returns, well past the fork.
  RootPlan plan;
  plan.layout = &layout;
  plan.busyboxImage = std::move(hostFiles.busyboxImage);
  plan.standInFd = hostFiles.standIn.Get();
  for (const UniqueFd& fd : hostFiles.entrySources) plan.entrySources.push_back(fd.Get());
  plan.copies = hostFiles.copies;
  plan.syslogSocketFd = files.syslogSocket.Get();

  int statusPipe[2];
  // Close-on-exec keeps a program started in the device from holding the write end open and
  // delaying end of file.
  if (pipe2(statusPipe, O_CLOEXEC) != 0) {
    error = SystemErrorText("Couldn't create pipe for ", "the device's init", errno);
    return false;
  }
  UniqueFd statusRead(statusPipe[0]);
  UniqueFd statusWrite(statusPipe[1]);

  InitContext context;
  context.request = &request;
  context.rootPath = rootPath;
  context.plan = &plan;
  context.fillerFd = files.filler.Get();
  context.standardOutputFd = files.standardOutput.Get();
  context.standardErrorFd = files.standardError.Get();
  context.versionFd = files.version.Get();
  context.statusFd = statusWrite.Get();
  // The filler, the version and some entry sources can be invalid, so this list may hold numbers
  // that name no open descriptor.
  context.sandboxFds = {
      files.syslogSocket.Get(),   files.rootFd.Get(),        files.filler.Get(), statusRead.Get(),
      files.standardOutput.Get(), files.standardError.Get(), files.version.Get()};
  for (const UniqueFd& fd : hostFiles.entrySources) context.sandboxFds.push_back(fd.Get());
  for (const UniqueFd& fd : hostFiles.copySources) context.sandboxFds.push_back(fd.Get());
  context.sandboxFds.push_back(hostFiles.standIn.Get());
  context.environment = DeviceEnvironment();

  const pid_t init = fork();
  if (init < 0) {
    error = SystemErrorText("Couldn't fork ", "the device's init", errno);
    return false;
  }
  // RunInit must not return, or the child would carry on below as a second supervisor.
  if (init == 0) RunInit(context);
  // Without this the parent's own write end would stay open and WatchDevice would see no end of
  // file after the init is done.
  statusWrite.Close();

  std::string report;
  if (!WatchDevice(init, files, statusRead.Get(), layout.timeoutSeconds, result, report, error)) {
    return false;
  }
  // Inherited descriptors share one file offset, which the device's writes have moved, so reading
  // has to begin at the start.
  ReadAllFromStart(files.standardOutput.Get(), result.standardOutput);
  ReadAllFromStart(files.standardError.Get(), result.standardError);
  return CollectResult(files.rootFd.Get(), rootPath, result, error);
}

}  // namespace

[[noreturn]] void RunDeviceProcess(const DeviceRunRequest& request, int outcomeFd) {
  // Keeps this process from outliving the one that forked it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  RunResult result;
  std::string error;
  const bool started = RunDevice(request, result, error);
  WriteAll(outcomeFd, EncodeOutcome(started, error, result));
  // The exit status is 0 even after a failure, which is carried in the outcome. _exit skips the
  // exit handlers and buffered output that fork copied from the caller.
  _exit(0);
}

}  // namespace qv::sandbox
