#include "sandbox/device_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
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
constexpr uint64_t kBlockBytes = 4096;

// Opens `relativePath` below `directoryFd` without following any link, so
// nothing the device left behind can point the sandbox outside its root.
UniqueFd OpenBelow(int directoryFd, const std::string& relativePath, int flags) {
  UniqueFd current(dup(directoryFd));
  size_t start = 0;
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
    if (entry.path.size() < 2 || entry.path[0] != '/' || entry.path.back() == '/') {
      error = "Device entry path must be absolute and name a file: \"" + entry.path + "\"";
      return false;
    }
    if (entry.immovable && entry.type != EntryType::File && entry.type != EntryType::Directory) {
      error = "Only files and directories can be immovable: " + entry.path;
      return false;
    }
  }
  if (layout.backgroundReadyFiles.size() > layout.backgroundCommands.size()) {
    error = "More background ready files than background commands";
    return false;
  }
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
  if (!PatchBusyboxSelfExec(files.busyboxImage)) {
    error = std::string(kHostBusybox) + " does not look like a busybox binary";
    return false;
  }
  if (!OpenHostFile(QV_SANDBOX_STANDIN_PATH, files.standIn, error)) return false;
  for (const DeviceEntry& entry : request.layout->entries) {
    files.entrySources.emplace_back();
    if (entry.type == EntryType::File && !entry.hostSource.empty() &&
        !OpenHostFile(entry.hostSource, files.entrySources.back(), error)) {
      return false;
    }
  }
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
  for (const auto& [hostPath, devicePath] : program.extraFiles) {
    if (!AddCopy(files, hostPath, devicePath, error)) return false;
  }
  return true;
}

uint64_t FreeBytes(int fd) {
  struct statvfs status;
  if (fstatvfs(fd, &status) != 0) return 0;
  return static_cast<uint64_t>(status.f_bavail) * status.f_bsize;
}

// Takes up all but `wanted` bytes of "/" with `filler`, an unnamed file
// that the sandbox holds open for the whole run: the device can neither see
// nor delete it.
bool FillRoot(int rootFd, uint64_t wanted, int filler, std::string& error) {
  wanted -= wanted % kBlockBytes;
  const uint64_t available = FreeBytes(rootFd);
  if (wanted > available) {
    error = "Couldn't leave " + std::to_string(wanted) + " bytes free on /: only " +
            std::to_string(available) + " bytes are free once the device is populated";
    return false;
  }
  uint64_t size = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const uint64_t now = FreeBytes(rootFd);
    if (now == wanted) return true;
    const int result = now > wanted ? posix_fallocate(filler, static_cast<off_t>(size),
                                                      static_cast<off_t>(now - wanted))
                                    : ftruncate(filler, static_cast<off_t>(size - (wanted - now)));
    if (result != 0) {
      error =
          SystemErrorText("Couldn't size the filler file on ", "/", now > wanted ? result : errno);
      return false;
    }
    size = now > wanted ? size + (now - wanted) : size - (wanted - now);
  }
  error = "Couldn't make the free space of / exactly " + std::to_string(wanted) + " bytes (it is " +
          std::to_string(FreeBytes(rootFd)) + ")";
  return false;
}

// --- The device's init, process 1 of its PID namespace. ---

struct InitContext {
  const DeviceRunRequest* request = nullptr;
  std::string rootPath;
  int standardOutputFd = -1;
  int standardErrorFd = -1;
  const RootPlan* plan = nullptr;
  int fillerFd = -1;            // the unnamed file that takes up space on "/", or -1
  int versionFd = -1;           // what is bound over /proc/version, or -1 for none
  int statusFd = -1;            // to the sandbox process: 'E' + error, or 'S' + wait status
  std::vector<int> sandboxFds;  // closed in the body's process
  std::vector<std::string> environment;
};

[[noreturn]] void EndInit(const InitContext& context, const std::string& message) {
  kill(-1, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  WriteAll(context.statusFd, message);
  _exit(0);
}

[[noreturn]] void FailInit(const InitContext& context, const std::string& error) {
  EndInit(context, "E" + error);
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void MountDeviceProc(const InitContext& context) {
  const DeviceLayout& layout = *context.request->layout;
  const bool missing = !layout.kernelVersion && !layout.procVersionUnopenable;
  // "subset=pid" leaves out everything but the process directories, so
  // "/proc/version" is absent (a proc file cannot be deleted).
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            missing ? "subset=pid" : nullptr) != 0) {
    FailInit(context, SystemErrorText("Couldn't mount ", "/proc", errno));
  }
  if (context.versionFd < 0) return;
  const std::string source = "/proc/self/fd/" + std::to_string(context.versionFd);
  if (mount(source.c_str(), "/proc/version", nullptr, MS_BIND, nullptr) != 0) {
    FailInit(context, SystemErrorText("Couldn't bind over ", "/proc/version", errno));
  }
  if (!layout.procVersionUnopenable &&
      mount(nullptr, "/proc/version", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    FailInit(context, SystemErrorText("Couldn't make read-only ", "/proc/version", errno));
  }
}

void StartBackground(const InitContext& context, int nullFd, std::vector<pid_t>& pids) {
  const DeviceLayout& layout = *context.request->layout;
  for (const std::string& command : layout.backgroundCommands) {
    const pid_t pid = fork();
    if (pid < 0) FailInit(context, SystemErrorText("Couldn't fork for ", command, errno));
    if (pid == 0) {
      setsid();
      dup2(nullFd, STDIN_FILENO);
      dup2(nullFd, STDOUT_FILENO);
      dup2(nullFd, STDERR_FILENO);
      std::vector<std::string> arguments = {"sh", "-c", command};
      std::vector<std::string> environment = context.environment;
      execve(kBusyboxShellPath, Pointers(arguments).data(), Pointers(environment).data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  std::vector<bool> ended(pids.size(), false);
  for (size_t i = 0; i < layout.backgroundReadyFiles.size(); ++i) {
    const std::string& readyFile = layout.backgroundReadyFiles[i];
    if (readyFile.empty()) continue;
    while (access(readyFile.c_str(), F_OK) != 0) {
      int status = 0;
      pid_t pid;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (size_t j = 0; j < pids.size(); ++j) ended[j] = ended[j] || pids[j] == pid;
      }
      if (ended[i] && access(readyFile.c_str(), F_OK) != 0) {
        FailInit(context, "Background command \"" + layout.backgroundCommands[i] +
                              "\" ended before creating " + readyFile);
      }
      usleep(2000);
    }
  }
}

[[noreturn]] void RunBody(const InitContext& context) {
  for (int fd : context.sandboxFds) close(fd);
  close(context.statusFd);
  closelog();  // a log connection of the caller would lead outside
  clearenv();
  for (const std::string& variable : context.environment) {
    const size_t equals = variable.find('=');
    setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
  }
  const int status = (*context.request->body)();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}

[[noreturn]] void ExecProgram(const InitContext& context, int execErrorFd) {
  const ProgramRun& program = *context.request->program;
  std::vector<std::string> arguments = program.argv;
  if (arguments.empty()) arguments.push_back(program.devicePath);
  std::string path = program.devicePath;
  if (!program.emulatorHostPath.empty()) {
    path = program.emulatorHostPath;
    std::vector<std::string> emulated = {path, "-0", arguments[0], program.devicePath};
    emulated.insert(emulated.end(), arguments.begin() + 1, arguments.end());
    arguments = std::move(emulated);
  }
  std::vector<std::string> environment = context.environment;
  std::vector<char*> argumentPointers = Pointers(arguments);
  std::vector<char*> environmentPointers = Pointers(environment);
  const std::string startError = "Couldn't start program " + path + ": error: ";
  if (program.addressSpaceLimitBytes) {
    // Last, so that none of the sandbox's own work runs under the limit.
    const rlimit limit = {*program.addressSpaceLimitBytes, *program.addressSpaceLimitBytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
      WriteAll(execErrorFd, SystemErrorText("Couldn't limit the address space of ", path, errno));
      _exit(127);
    }
  }
  execve(path.c_str(), argumentPointers.data(), environmentPointers.data());
  // Under an address-space limit, even this process may have no memory
  // left: the text is finished without allocating.
  const int execError = errno;
  WriteAll(execErrorFd, startError);
  const char* const reason = std::strerror(execError);
  [[maybe_unused]] const ssize_t written = write(execErrorFd, reason, std::strlen(reason));
  _exit(127);
}

[[noreturn]] void RunInit(const InitContext& context) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (signalNumber != SIGKILL && signalNumber != SIGSTOP) signal(signalNumber, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (chroot(context.rootPath.c_str()) != 0 || chdir("/") != 0) {
    FailInit(context, SystemErrorText("Couldn't enter the device root ", context.rootPath, errno));
  }
  // Built from inside the root, so no link in the declared tree can lead
  // outside it.
  std::string error;
  if (!PopulateDeviceRoot(*context.plan, error)) FailInit(context, error);
  const DeviceLayout& layout = *context.request->layout;
  if (layout.rootFreeBytes) {
    UniqueFd rootFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.Valid()) FailInit(context, SystemErrorText("Couldn't open ", "/", errno));
    if (!FillRoot(rootFd.Get(), *layout.rootFreeBytes, context.fillerFd, error)) {
      FailInit(context, error);
    }
  }
  MountDeviceProc(context);
  umask(static_cast<mode_t>(layout.umask & 0777));
  UniqueFd nullFd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullFd.Valid()) FailInit(context, SystemErrorText("Couldn't open ", "/dev/null", errno));

  std::vector<pid_t> background;
  StartBackground(context, nullFd.Get(), background);

  int execPipe[2];
  if (pipe2(execPipe, O_CLOEXEC) != 0) {
    FailInit(context, SystemErrorText("Couldn't create pipe for ", "the program", errno));
  }
  UniqueFd execRead(execPipe[0]);
  UniqueFd execWrite(execPipe[1]);
  const pid_t program = fork();
  if (program < 0) FailInit(context, SystemErrorText("Couldn't fork ", "the program", errno));
  if (program == 0) {
    dup2(nullFd.Get(), STDIN_FILENO);
    dup2(context.standardOutputFd, STDOUT_FILENO);
    dup2(context.standardErrorFd, STDERR_FILENO);
    if (context.request->body != nullptr) {
      execWrite.Close();  // init waits for this end to close before it reaps
      RunBody(context);
    }
    ExecProgram(context, execWrite.Get());
  }
  execWrite.Close();
  std::string execError;
  ReadAll(execRead.Get(), execError);
  if (!execError.empty()) FailInit(context, execError);

  int status = 0;
  for (;;) {
    int childStatus = 0;
    const pid_t pid = waitpid(-1, &childStatus, 0);
    if (pid == program) {
      status = childStatus;
      break;
    }
    if (pid < 0 && errno != EINTR) FailInit(context, "The program's process was lost");
  }
  std::string message = "S";
  for (int i = 0; i < 4; ++i) {
    message.push_back(static_cast<char>((static_cast<unsigned>(status) >> (8 * i)) & 0xff));
  }
  EndInit(context, message);
}

// --- The sandbox process. ---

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

std::vector<std::string> ReadRecordFile(int rootFd, const char* devicePath) {
  std::vector<std::string> payloads;
  UniqueFd fd = OpenBelow(rootFd, devicePath + 1, O_RDONLY);
  std::string bytes;
  if (fd.Valid() && ReadAllFromStart(fd.Get(), bytes)) DecodeRecords(bytes, payloads);
  return payloads;
}

void ReadUserRecords(int directoryFd, const std::string& prefix,
                     std::vector<std::pair<std::string, std::string>>& records) {
  std::vector<FileState> files;
  ReadFinalTree(directoryFd, files);
  for (const FileState& file : files) {
    const std::string name = file.path.substr(1);
    if (file.type != EntryType::File || name.compare(0, 8, ".sandbox") == 0) continue;
    records.emplace_back(prefix + name, file.contents);
  }
}

bool CollectResult(int rootFd, const std::string& rootPath, RunResult& result) {
  for (const std::string& command : ReadRecordFile(rootFd, kShellRecordFile)) {
    result.shellCommands.push_back(command);
  }
  for (const std::string& call : ReadRecordFile(rootFd, kPkillRecordFile)) {
    result.pkillCalls.push_back(DecodeArguments(call));
  }
  for (const std::string& call : ReadRecordFile(rootFd, kWatchdogRecordFile)) {
    result.watchdogCalls.push_back(DecodeArguments(call));
  }
  UniqueFd records = OpenBelow(rootFd, kDeviceRecordDirectory + 1, O_RDONLY | O_DIRECTORY);
  if (records.Valid()) ReadUserRecords(records.Get(), "", result.records);
  result.rootFreeBytesAfter = FreeBytes(rootFd);
  ReadFinalTree(rootFd, result.finalTree);
  UniqueFd mountInfo(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  std::string mounts;
  if (mountInfo.Valid() && ReadAll(mountInfo.Get(), mounts))
    result.finalMounts = ParseDeviceMounts(mounts, rootPath);
  return true;
}

bool RunDevice(const DeviceRunRequest& request, RunResult& result, std::string& error) {
  const DeviceLayout& layout = *request.layout;
  if (!ValidateLayout(layout, error)) return false;
  HostFiles files;
  if (!OpenHostFiles(request, files, error)) return false;

  char resolved[PATH_MAX];
  if (realpath(request.workspace.c_str(), resolved) == nullptr) {
    error = SystemErrorText("Couldn't resolve ", request.workspace, errno);
    return false;
  }
  const std::string workspace = resolved;
  const std::string rootPath = workspace + "/root";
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
  if (mount("device-sandbox", workspace.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0 ||
      mkdir(rootPath.c_str(), 0755) != 0 ||
      mount("rootfs", rootPath.c_str(), "tmpfs", 0,
            ("mode=0755,size=" + std::to_string(layout.rootSizeBytes)).c_str()) != 0) {
    error = SystemErrorText("Couldn't mount the device's file systems on ", rootPath, errno);
    return false;
  }

  UniqueFd syslogSocket(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!syslogSocket.Valid()) {
    error = SystemErrorText("Couldn't create the log socket for ", "/dev/log", errno);
    return false;
  }
  const int receiveBuffer = 8 << 20;
  setsockopt(syslogSocket.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer);

  RootPlan plan;
  plan.layout = &layout;
  plan.busyboxImage = std::move(files.busyboxImage);
  plan.standInFd = files.standIn.Get();
  for (const UniqueFd& fd : files.entrySources) plan.entrySources.push_back(fd.Get());
  plan.copies = files.copies;
  plan.syslogSocketFd = syslogSocket.Get();

  UniqueFd rootFd(open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.Valid()) {
    error = SystemErrorText("Couldn't open ", rootPath, errno);
    return false;
  }
  // Shared with the init, which sizes it once the root is populated; held
  // here so the space stays taken until the free space after the run has
  // been measured.
  UniqueFd filler;
  if (layout.rootFreeBytes) {
    filler = UniqueFd(openat(rootFd.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!filler.Valid()) {
      error = SystemErrorText("Couldn't create the filler file on ", "/", errno);
      return false;
    }
  }

  const std::string outputPath = workspace + "/stdout";
  const std::string errorPath = workspace + "/stderr";
  UniqueFd standardOutput(open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  UniqueFd standardError(open(errorPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!standardOutput.Valid() || !standardError.Valid()) {
    error = SystemErrorText("Couldn't create the output files in ", workspace, errno);
    return false;
  }
  UniqueFd version;
  if (layout.procVersionUnopenable) {
    // A socket in place of the file: open() on it fails with ENXIO, which
    // permission bits cannot achieve for root.
    const std::string socketPath = workspace + "/version.socket";
    UniqueFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (!socketFd.Valid() || socketPath.size() >= sizeof address.sun_path ||
        bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      error = SystemErrorText("Couldn't create the socket ", socketPath, errno);
      return false;
    }
    version = UniqueFd(open(socketPath.c_str(), O_PATH | O_CLOEXEC));
  } else if (layout.kernelVersion) {
    const std::string versionPath = workspace + "/version";
    UniqueFd file(open(versionPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444));
    if (!file.Valid() || !WriteAll(file.Get(), *layout.kernelVersion)) {
      error = SystemErrorText("Couldn't write ", versionPath, errno);
      return false;
    }
    version = UniqueFd(open(versionPath.c_str(), O_PATH | O_CLOEXEC));
  }
  if ((layout.procVersionUnopenable || layout.kernelVersion) && !version.Valid()) {
    error = SystemErrorText("Couldn't open the /proc/version replacement in ", workspace, errno);
    return false;
  }

  int statusPipe[2];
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
  context.fillerFd = filler.Get();
  context.standardOutputFd = standardOutput.Get();
  context.standardErrorFd = standardError.Get();
  context.versionFd = version.Get();
  context.statusFd = statusWrite.Get();
  context.sandboxFds = {syslogSocket.Get(),   rootFd.Get(),        filler.Get(), statusRead.Get(),
                        standardOutput.Get(), standardError.Get(), version.Get()};
  for (const UniqueFd& fd : files.entrySources) context.sandboxFds.push_back(fd.Get());
  for (const UniqueFd& fd : files.copySources) context.sandboxFds.push_back(fd.Get());
  context.sandboxFds.push_back(files.standIn.Get());
  context.environment = DeviceEnvironment();

  const pid_t init = fork();
  if (init < 0) {
    error = SystemErrorText("Couldn't fork ", "the device's init", errno);
    return false;
  }
  if (init == 0) RunInit(context);
  statusWrite.Close();

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(layout.timeoutSeconds);
  std::string status;
  for (;;) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      kill(init, SIGKILL);  // takes every process of the device with it
      result.timedOut = true;
      break;
    }
    pollfd fds[2] = {{syslogSocket.Get(), POLLIN, 0}, {statusRead.Get(), POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(remaining.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      kill(init, SIGKILL);
      error = SystemErrorText("Couldn't wait for ", "the device", errno);
      return false;
    }
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) ReceiveSyslog(syslogSocket.Get(), result.syslog);
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t count = ReadOnce(statusRead.Get(), buffer, sizeof buffer);
      if (count <= 0) break;
      status.append(buffer, static_cast<size_t>(count));
    }
  }
  int initStatus = 0;
  while (waitpid(init, &initStatus, 0) < 0 && errno == EINTR) {
  }
  ReceiveSyslog(syslogSocket.Get(), result.syslog);

  if (result.timedOut) {
    result.exited = false;
    result.termSignal = SIGKILL;
  } else if (!status.empty() && status[0] == 'E') {
    error = status.substr(1);
    return false;
  } else if (status.size() == 5 && status[0] == 'S') {
    unsigned raw = 0;
    for (int i = 0; i < 4; ++i) {
      raw |= static_cast<unsigned>(static_cast<unsigned char>(status[1 + static_cast<size_t>(i)]))
             << (8 * i);
    }
    const int waitStatus = static_cast<int>(raw);
    result.exited = WIFEXITED(waitStatus);
    result.exitStatus = result.exited ? WEXITSTATUS(waitStatus) : -1;
    result.termSignal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
  } else {
    error =
        "The device's init ended without a result (wait status " + std::to_string(initStatus) + ")";
    return false;
  }
  ReadAllFromStart(standardOutput.Get(), result.standardOutput);
  ReadAllFromStart(standardError.Get(), result.standardError);
  return CollectResult(rootFd.Get(), rootPath, result);
}

}  // namespace

[[noreturn]] void RunDeviceProcess(const DeviceRunRequest& request, int outcomeFd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  RunResult result;
  std::string error;
  const bool started = RunDevice(request, result, error);
  WriteAll(outcomeFd, EncodeOutcome(started, error, result));
  _exit(0);
}

}  // namespace qv::sandbox
