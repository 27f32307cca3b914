// Removal of whatever another user may have left at a path the program is
// about to create: a file, a link, a FIFO, a socket, a device node, or a
// whole directory tree.
//
// A tree is walked through descriptors (openat, fstatat, unlinkat), one
// directory open at a time, never following a symbolic link and never
// entering another file system, so that a link planted inside the tree, or a
// directory renamed during the walk, cannot turn the removal against
// anything outside it. The walk's work is linear in the size of the tree
// and its memory fixed: each scan of a directory removes what it can and
// notes the subdirectories left to visit in bounded batches, and those
// deeper than a fixed depth are moved up into the tree's top directory.
#pragma once

#include <string>

namespace qv::upgrader::utils {

// Removes the entry at `path` (the name itself, never what a link points
// at), and when it is a directory everything in it first. True when nothing
// is left at `path`, also when nothing was there. False with `errorNumber`
// set to the errno of the step that failed: EXDEV for a mount point inside
// the tree, EAGAIN when the tree took more work than a walk is allowed
// (a limit fixed at the start, so that the run goes on: someone keeps adding
// to it, or planted more than one walk removes; what was removed stays
// removed and the next attempt goes on from there), otherwise the failing
// call's own.
bool RemovePath(const std::string& path, int& errorNumber);

// RemovePath with `workLimit` units of work (entries read, directories
// opened, subdirectories moved) in place of the fixed limit.
bool RemovePathWithin(const std::string& path, unsigned long workLimit, int& errorNumber);

}  // namespace qv::upgrader::utils
