// The RAM disk the package is taken from must be the program's own. Any
// user may make entries in the sticky "/tmp": where the device has no
// "/tmp/ramdisk" when another user acts, that user can make one (or a link
// in its place) with a package of their choice in it, and what the program
// does there as root (the start-up marker, the package's deletion, the
// re-mount and the moves) would follow what that user made.
#pragma once

#include <sys/stat.h>

#include <string>

#include "fileutil/unique_fd.h"

namespace qv::upgrader {

// What is wrong with a RAM disk of `status` (from lstat or fstat), checked
// in this order: "a symbolic link", "not a directory", "owned by uid N",
// and, when `refuseWritableByOthers`, "writable by others" (S_IWOTH; its
// group may write, for a delivery agent that is not root). Empty when
// nothing is.
std::string RamDiskFault(const struct stat& status, bool refuseWritableByOthers);

// The checks of one run: before the start-up actions, and again at
// discovery on the descriptor the package is then listed through. A refusal
// is logged as "Unable to use the RAM disk /tmp/ramdisk: <what is wrong>"
// at LOG_ERR. A RAM disk that others may write into, when that is not
// refused, is logged once per run as "The RAM disk /tmp/ramdisk is writable
// by others" at LOG_WARNING.
class RamDiskTrust {
 public:
  explicit RamDiskTrust(bool refuseWritableByOthers)
      : refuseWritableByOthers_(refuseWritableByOthers) {}

  // Before the start-up actions (lstat of "/tmp/ramdisk", no trailing
  // slash): true when nothing is there or what is there is the program's
  // own; false, the refusal logged, otherwise.
  bool CheckBeforeStartUp();

  enum class Opened { kAbsent, kRefused, kOpen };
  // At discovery: opens "/tmp/ramdisk" with O_DIRECTORY | O_NOFOLLOW and
  // checks the descriptor (fstat). kOpen with `directory` set when the
  // check passed; kAbsent when nothing is there (nothing logged); kRefused,
  // the refusal logged, otherwise.
  Opened OpenForDiscovery(utils::UniqueFd& directory);

 private:
  // Logs what `fault` says; true when the RAM disk may be used.
  bool Judge(const struct stat& status);
  void Refuse(const std::string& fault) const;

  bool refuseWritableByOthers_;
  bool warned_ = false;
};

}  // namespace qv::upgrader
