// What a run changed on the device: the file tree before and after, compared.
#pragma once

#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"

namespace qv::sandbox {

struct TreeChange {
  std::string path;
  std::string detail;  // e.g. "file, 1.0 MiB", or what changed
};

struct TreeDiff {
  // A directory that went (or came) with everything in it is listed once,
  // with the number of entries below it; its entries are not listed.
  std::vector<TreeChange> removed;
  std::vector<TreeChange> added;
  std::vector<TreeChange> changed;  // same path, other type, mode, size, target or contents
};

TreeDiff DiffTrees(const std::vector<FileState>& before, const std::vector<FileState>& after);

// "file 0755, 64.0 KiB (65536 bytes)", "directory", "symlink -> target".
std::string DescribeEntry(const FileState& state);

}  // namespace qv::sandbox
