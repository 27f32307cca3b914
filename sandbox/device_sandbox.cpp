/*
 * Runs each device in a forked child and brings its outcome back over a pipe. RunProgram and
 * RunFunction check their arguments and then share RunInDevice, which gets either a program or a
 * body and a null pointer for the other. The child hands over one encoded outcome, and the parent
 * reads the pipe to its end, reaps the child and decodes the bytes into the caller's RunResult.
 * Whenever a run returns false, the result is back at its defaults.
 */
#include "sandbox/device_sandbox.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "sandbox/device_process.h"
#include "sandbox/record_log.h"
#include "sandbox/result_codec.h"

namespace qv::sandbox {
namespace {

using upgrader::utils::SystemErrorText;
using upgrader::utils::UniqueFd;

bool RunInDevice(const DeviceLayout& layout, const ProgramRun* program,
                 const std::function<int()>* body, RunResult& result, std::string& error) {
  result = RunResult{};
  if (geteuid() != 0) {
    error = "The device sandbox needs root (mount and PID namespaces, chroot)";
    return false;
  }
  char workspace[] = "/tmp/qv-device-XXXXXX";
  if (mkdtemp(workspace) == nullptr) {
    error = SystemErrorText("Couldn't create a directory for the device in ", "/tmp", errno);
    return false;
  }
  int pipeFds[2];
  // O_CLOEXEC keeps programs started by exec from inheriting the pipe. A leftover copy of the
  // write end would hold back the end of file the parent waits for.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = SystemErrorText("Couldn't create pipe for ", "the device sandbox", errno);
    rmdir(workspace);
    return false;
  }
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  // Whatever the caller has buffered must not be written twice.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    error = SystemErrorText("Couldn't fork ", "the device sandbox", errno);
    rmdir(workspace);
    return false;
  }
  if (child == 0) {
    readEnd.Close();
    DeviceRunRequest request;
    request.layout = &layout;
    request.program = program;
    request.body = body;
    request.workspace = workspace;
    // This call has to end the child itself, because the code after this block is the parent's
    // path.
    RunDeviceProcess(request, writeEnd.Get());
  }
  // The parent's own write end must be closed first, or ReadAll would never see the end of file.
  // Reading comes before waitpid because a result larger than the pipe's buffer blocks the child
  // until somebody reads it.
  writeEnd.Close();
  std::string bytes;
  upgrader::utils::ReadAll(readEnd.Get(), bytes);  // a short result fails to decode below
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  rmdir(workspace);
  bool started = false;
  if (!DecodeOutcome(bytes, started, error, result)) {
    result = RunResult{};
    error =
        "The device sandbox ended without a result (wait status " + std::to_string(status) + ")";
    return false;
  }
  // The outcome was readable but reports a failed set-up, so partial results are dropped while the
  // decoded error stays.
  if (!started) result = RunResult{};
  return started;
}

}  // namespace

DeviceEntry DeviceEntry::File(const std::string& path, const std::string& contents, unsigned mode) {
  DeviceEntry entry;
  entry.type = EntryType::File;
  entry.path = path;
  entry.contents = contents;
  entry.mode = mode;
  return entry;
}

DeviceEntry DeviceEntry::SizedFile(const std::string& path, uint64_t size, unsigned mode) {
  DeviceEntry entry = File(path, std::string(), mode);
  entry.size = size;
  return entry;
}

DeviceEntry DeviceEntry::HostFile(const std::string& path, const std::string& hostSource,
                                  unsigned mode) {
  DeviceEntry entry = File(path, std::string(), mode);
  entry.hostSource = hostSource;
  return entry;
}

DeviceEntry DeviceEntry::Directory(const std::string& path, unsigned mode) {
  DeviceEntry entry;
  entry.type = EntryType::Directory;
  entry.path = path;
  entry.mode = mode;
  return entry;
}

DeviceEntry DeviceEntry::Symlink(const std::string& path, const std::string& target) {
  DeviceEntry entry;
  entry.type = EntryType::Symlink;
  entry.path = path;
  entry.linkTarget = target;
  entry.mode = 0777;
  return entry;
}

// The pointer leads into finalTree, so it is valid only as long as this result lives and is not
// changed. The path must match exactly, without a trailing slash.
const FileState* RunResult::Find(const std::string& path) const {
  for (const FileState& file : finalTree) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

const std::string* RunResult::Record(const std::string& name) const {
  for (const auto& record : records) {
    if (record.first == name) return &record.second;
  }
  return nullptr;
}

const char* RecordDirectory() { return kDeviceRecordDirectory; }

bool RunProgram(const DeviceLayout& layout, const ProgramRun& program, RunResult& result,
                std::string& error) {
  if (program.hostPath.empty() || program.devicePath.empty() || program.devicePath[0] != '/') {
    error = "RunProgram needs a host program and an absolute device path";
    result = RunResult{};
    return false;
  }
  return RunInDevice(layout, &program, nullptr, result, error);
}

bool RunFunction(const DeviceLayout& layout, const std::function<int()>& body, RunResult& result,
                 std::string& error) {
  if (!body) {
    error = "RunFunction needs a function to run";
    result = RunResult{};
    return false;
  }
  return RunInDevice(layout, nullptr, &body, result, error);
}

}  // namespace qv::sandbox
