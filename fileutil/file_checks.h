// Small questions about one path on the local file system: its type, size,
// modification time, permission bits, link target and the free space of the
// file system that holds it, plus one change of permissions.
//
// None of these functions keeps state or throws. A path that is missing or
// cannot be examined is an ordinary negative answer. An out-parameter is
// written only when the function returns true. With `verbose` set, three of
// them explain a negative answer in lines on standard output (each line
// flushed); a positive answer prints nothing.
#pragma once

#include <cstdint>
#include <string>

namespace qv::upgrader::utils {

// Flushes file-system buffers (so space just released is counted), then
// stores in `freeBytes` the bytes available to unprivileged users on the file
// system that holds `path`: AvailableBytes of its f_bavail, f_frsize and
// f_bsize. False when that file system cannot be queried.
bool MountFreeSpace(std::string path, unsigned int& freeBytes);

// `blocksAvailable` (f_bavail) times the unit POSIX counts it in, the
// fragment size f_frsize, or the block size f_bsize when the fragment size
// is 0. Computed in 64 bits; 4 GiB or more is reported as 4294967295, the
// largest count that fits.
unsigned int AvailableBytes(uint64_t blocksAvailable, uint64_t fragmentSize, uint64_t blockSize);

// chmod with `mode` as given (no masking). True if and only if it succeeded.
bool SetPermissions(const std::string& path, unsigned int mode);

// st_mtime of `path`, following links; 0 when its status cannot be read.
long FileModificationTime(const std::string& path);

// For a regular file (following links) smaller than 4 GiB, stores its size
// in `size` and returns true. False for anything else, including a file too
// large for a 32-bit count.
bool FileSize(const std::string& path, unsigned int& size);

// True if and only if `path`, following links, is a regular file.
bool FileExists(const std::string& path);

// True if and only if `path`, following links, is a directory.
bool DirectoryExists(const std::string& path);

// True if and only if `path` itself is a symbolic link (a dangling link
// counts). Verbose: "Unable to lstat <path>", or "Link <path> has mode
// <st_mode>" for something that is not a link.
bool LinkExists(const std::string& path, bool verbose);

// True if and only if the permission bits (st_mode & 0777) of `path`,
// following links, equal `mode` in all its bits. Verbose: "Unable to stat
// <path>", or "Expected permissions <mode>" and "Actual permissions <bits>".
bool VerifyPermissions(const std::string& path, unsigned int mode, bool verbose);

// True if and only if the whole target text stored in the symbolic link
// `link` (not resolved) equals `expectedTarget`. Verbose: "Unable to read
// link from <link>" when `link` is no symbolic link, or its target cannot be
// read, is empty or longer than PATH_MAX; or "Current Target is <target>"
// and "Expected Target is <expectedTarget>".
bool VerifyLink(const std::string& link, const std::string& expectedTarget, bool verbose);

}  // namespace qv::upgrader::utils
