/*
 * Decides whether the RAM disk directory may be used, first by its path before start-up and later
 * on an open descriptor at discovery. Both checks pass a stat result to Judge, which logs a
 * refusal for a fault found by RamDiskFault or lets the directory through. The descriptor that was
 * checked is the one handed out, so a path replaced afterwards does not change what is listed.
 */
#include "driver/ram_disk_trust.h"

#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "device/device_layout.h"
#include "driver/run_log.h"

namespace qv::upgrader {

std::string RamDiskFault(const struct stat& status, bool refuseWritableByOthers) {
  if (S_ISLNK(status.st_mode)) return "a symbolic link";
  if (!S_ISDIR(status.st_mode)) return "not a directory";
  if (status.st_uid != ::geteuid()) return "owned by uid " + std::to_string(status.st_uid);
  if (refuseWritableByOthers && (status.st_mode & S_IWOTH) != 0) return "writable by others";
  return std::string();
}

void RamDiskTrust::Refuse(const std::string& fault) const {
  LogRunLine(LOG_ERR, "Unable to use the RAM disk %s: %s\n", layout::kRamDiskDirectory,
             fault.c_str());
}

bool RamDiskTrust::Judge(const struct stat& status) {
  const std::string fault = RamDiskFault(status, refuseWritableByOthers_);
  if (!fault.empty()) {
    Refuse(fault);
    return false;
  }
  // Reached with the bit set only when such a directory is not refused. Both checks of a run come
  // through here, and `warned_` keeps the second from repeating the warning.
  if ((status.st_mode & S_IWOTH) != 0 && !warned_) {
    warned_ = true;
    syslog(LOG_WARNING, "The RAM disk %s is writable by others\n", layout::kRamDiskDirectory);
  }
  return true;
}

bool RamDiskTrust::CheckBeforeStartUp() {
  struct stat status;
  if (::lstat(layout::kRamDiskDirectory, &status) == 0) return Judge(status);
  // Saved at once, since later calls may overwrite errno.
  const int error = errno;
  if (error == ENOENT) return true;
  Refuse(std::strerror(error));
  return false;
}

RamDiskTrust::Opened RamDiskTrust::OpenForDiscovery(utils::UniqueFd& directory) {
  utils::UniqueFd fd(
      ::open(layout::kRamDiskDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    const int error = errno;
    if (error == ENOENT) return Opened::kAbsent;
    // Refused either way; what is there only names the reason. A kernel
    // answers a link ELOOP, or ENOTDIR as for any other non-directory.
    struct stat status;
    if ((error == ELOOP || error == ENOTDIR) && ::lstat(layout::kRamDiskDirectory, &status) == 0) {
      const std::string fault = RamDiskFault(status, refuseWritableByOthers_);
      // The path can change between the open and the lstat; if it now shows no fault, the open's
      // own error is the reason logged.
      Refuse(fault.empty() ? std::strerror(error) : fault);
    } else {
      Refuse(std::strerror(error));
    }
    return Opened::kRefused;
  }
  struct stat status;
  if (::fstat(fd.Get(), &status) != 0) {
    Refuse(std::strerror(errno));
    return Opened::kRefused;
  }
  if (!Judge(status)) return Opened::kRefused;
  // Handed over only after the check; on a refusal `fd` closes itself and the caller's `directory`
  // is untouched.
  directory = std::move(fd);
  return Opened::kOpen;
}

}  // namespace qv::upgrader
