// Removal of whatever another user may have left at a path the program is
// about to create: a file, a link, a FIFO, a socket, a device node, or a
// whole directory tree.
//
// A tree is walked through descriptors (openat, fstatat, unlinkat), one
// directory open at a time, never following a symbolic link and never
// entering another file system, so that a link planted inside the tree, or a
// directory renamed during the walk, cannot turn the removal against
// anything outside it.
#pragma once

#include <string>

namespace qv::upgrader::utils {

// Removes the entry at `path` (the name itself, never what a link points
// at), and when it is a directory everything in it first. True when nothing
// is left at `path`, also when nothing was there. False with `errorNumber`
// set to the errno of the step that failed: EXDEV for a mount point inside
// the tree, EAGAIN when the tree kept changing for longer than a walk is
// allowed to take (someone keeps adding to it), otherwise the failing
// call's own.
bool RemovePath(const std::string& path, int& errorNumber);

}  // namespace qv::upgrader::utils
