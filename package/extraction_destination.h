// The file an inner file is extracted to. Its place lies in world-writable
// /tmp, where another user may have left anything under its name: a link to
// a system file, a FIFO with a reader waiting, a file of their own that
// they could rewrite before it is run, a directory. So the destination is
// never written through: whatever is there is removed, and a new file is
// made that only the program holds.
#pragma once

#include <sys/types.h>

#include <string>

#include "fileutil/unique_fd.h"
#include "package/read_failure.h"

namespace qv::upgradeFile {

// A destination made by CreateExtractionFile: its descriptor, and which file
// it is, so that it can be told apart from whatever else may come to bear
// its name.
struct ExtractionFile {
  upgrader::utils::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
};

// Removes whatever is at `path` (a directory with everything in it, never
// following a link or entering another file system), then creates a new
// regular file there for writing (O_EXCL, mode 0755 less the creation mask)
// and checks with fstat that it is that file: regular, one link, the
// effective user's. True with `file` set; false with `failure` set:
// kDestinationRemove when the removal failed, kDestinationOpen when the
// creation did (also when someone made the name again in between: the next
// attempt tries again).
bool CreateExtractionFile(const std::string& path, ExtractionFile& file, Failure& failure);

// Removes a destination whose copy failed, so that nothing half-written
// stays: the name is unlinked only while it still names `file` (open or
// already closed).
void RemovePartialExtraction(const ExtractionFile& file, const std::string& path);

}  // namespace qv::upgradeFile
