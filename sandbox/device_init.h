// The device's init: process 1 of the device's PID namespace, forked by the
// sandbox process (device_process.cpp) once the device's file systems are
// mounted. It enters and populates the root, leaves the asked free space,
// mounts /proc, starts the background commands and then the program, and
// tells the sandbox process how the program ended (result_codec.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/device_process.h"
#include "sandbox/device_root.h"

namespace qv::sandbox {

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

// Never returns: ends with the report written to `context.statusFd`, every
// other process of the device killed.
[[noreturn]] void RunInit(const InitContext& context);

// Bytes available on the file system of `fd`; 0 when it cannot be measured.
uint64_t FreeBytes(int fd);

}  // namespace qv::sandbox
