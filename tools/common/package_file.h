// Refuses a package path that is not a regular file before anything reads
// it: the device's reader would block on a FIFO, read a character device
// without end, and report a directory as "Unable to read header bytes".
#pragma once

#include <string>

namespace qv::tools {

// True when `path` names a regular file (through symbolic links). False with
// `error` set otherwise: the reader's own open failure text for a path that
// cannot be examined, "<path> is a directory, not a package" or "<path> is
// not a regular file".
bool CheckPackageFile(const std::string& path, std::string& error);

}  // namespace qv::tools
