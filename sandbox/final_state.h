// Reading back the device's file tree and mounts after a run, from outside
// the device (the sandbox's own process, in the device's mount namespace).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"

namespace qv::sandbox {

// Walks the tree below the directory `rootFd` without following any
// symbolic link, in path order, leaving out /proc, /dev and the record
// directory. Regular files of at most `contentsLimit` bytes come with their
// contents.
constexpr uint64_t kFinalTreeContentsLimit = 1ull << 20;
void ReadFinalTree(int rootFd, std::vector<FileState>& files,
                   uint64_t contentsLimit = kFinalTreeContentsLimit);

// The mounts at or below `rootPath` (a host path) from the mountinfo text
// of the device's mount namespace, with their points as device paths.
std::vector<MountState> ParseDeviceMounts(const std::string& mountInfo,
                                          const std::string& rootPath);

}  // namespace qv::sandbox
