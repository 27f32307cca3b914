#include "driver/extraction_fit.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace qv::upgrader {

namespace {

uint64_t RoundUp(uint64_t bytes, uint64_t unit) { return (bytes + unit - 1) / unit * unit; }

// What removing the file at `path` gives back: a regular file of the
// effective user with no other name frees its blocks; anything else frees
// next to nothing, and another user's file may be held open by that user,
// which keeps its blocks after the removal.
uint64_t ReclaimableBytes(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return 0;
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_uid != ::geteuid()) return 0;
  return static_cast<uint64_t>(status.st_blocks) * 512;
}

}  // namespace

bool ExtractionsFit(const std::vector<PlannedExtraction>& extractions, std::string& reason,
                    const std::string& scratchDirectory) {
  uint64_t ramDisk = 0;
  for (const PlannedExtraction& extraction : extractions) {
    ramDisk += RoundUp(extraction.size, kRamDiskPageBytes);
  }
  if (ramDisk > kRamDiskBytes) {
    reason = "Inner files need " + std::to_string(ramDisk) + " bytes; the RAM disk holds " +
             std::to_string(kRamDiskBytes);
    return false;
  }

  struct statvfs fileSystem;
  if (::statvfs(scratchDirectory.c_str(), &fileSystem) != 0) return true;
  const uint64_t block = fileSystem.f_frsize != 0 ? fileSystem.f_frsize : fileSystem.f_bsize;
  if (block == 0) return true;
  uint64_t needed = 0;
  uint64_t available = static_cast<uint64_t>(fileSystem.f_bavail) * block;
  for (const PlannedExtraction& extraction : extractions) {
    needed += RoundUp(extraction.size, block);
    available += ReclaimableBytes(extraction.destination);
  }
  if (needed > available) {
    reason = "Not enough space in /tmp/ for the inner files: " + std::to_string(needed) +
             " bytes needed, " + std::to_string(available) + " available";
    return false;
  }
  return true;
}

}  // namespace qv::upgrader
