/*
 * Weighs the bytes free on "/" against a fixed requirement. EnoughFreeSpace answers from the
 * stored figure, while RequireCleanup first takes a new one through CalculateFreespace.
 */
#include "cleanup/cleanup_base.h"

#include <unistd.h>

#include "fileutil/file_checks.h"

namespace qv::upgrader::cleanup {

CleanupBase::CleanupBase(unsigned requiredBytes) : freeSpace(0), freeSpaceRequired(requiredBytes) {}

CleanupBase::~CleanupBase() = default;

unsigned CleanupBase::FreeSpace() const { return freeSpace; }

unsigned CleanupBase::FreeSpaceRequired() const { return freeSpaceRequired; }

bool CleanupBase::EnoughFreeSpace() const { return freeSpace >= freeSpaceRequired; }

bool CleanupBase::CalculateFreespace() {
  ::sync();
  return utils::MountFreeSpace("/", freeSpace);
}

bool CleanupBase::RequireCleanup(bool& cleanupNeeded) {
  if (!CalculateFreespace()) return false;
  // The exact negation of EnoughFreeSpace: 1048576 free against 1048576 required needs no cleanup.
  cleanupNeeded = freeSpace < freeSpaceRequired;
  return true;
}

}  // namespace qv::upgrader::cleanup
