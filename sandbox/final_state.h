// Reading back the device's file tree and mounts after a run, from outside
// the device (the sandbox's own process, in the device's mount namespace).
#pragma once

#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"

namespace qv::sandbox {

// Walks the tree below the directory `rootFd` without following any
// symbolic link, in path order, leaving out /proc, /dev and the record
// directory. Regular files of at most 1 MiB come with their contents.
void ReadFinalTree(int rootFd, std::vector<FileState>& files);

// The mounts at or below `rootPath` (a host path) from the mountinfo text
// of the device's mount namespace, with their points as device paths.
std::vector<MountState> ParseDeviceMounts(const std::string& mountInfo,
                                          const std::string& rootPath);

}  // namespace qv::sandbox
