// The abstract base of a device's cleanup policy: it holds how many bytes are
// free on the file system that holds "/" (as of the last successful measure)
// and how many the upgrade needs, measures the first on request and answers
// whether the requirement is met. Making room is left to a derived policy.
#pragma once

namespace qv::upgrader::cleanup {

class CleanupBase {
 public:
  // Stores the requirement; the free space is 0 until the first successful
  // measure. Measures nothing.
  explicit CleanupBase(unsigned freeSpaceRequired);
  virtual ~CleanupBase();

  CleanupBase(const CleanupBase&) = delete;
  CleanupBase& operator=(const CleanupBase&) = delete;

  // The free space of the last successful measure (0 before any).
  unsigned FreeSpace() const;
  unsigned FreeSpaceRequired() const;

  // Whether the stored free space meets the requirement. Measures nothing.
  bool EnoughFreeSpace() const;

  // Flushes file-system buffers and measures the free space of "/". True on
  // success; on failure the earlier figure stays.
  bool CalculateFreespace();

  // Measures; on success sets `cleanupNeeded` to whether the free space is
  // below the requirement and returns true. When the measure fails, returns
  // false and leaves `cleanupNeeded` as it was.
  virtual bool RequireCleanup(bool& cleanupNeeded);

  // Makes room. The caller sets `enoughSpace` to false before the call, and
  // counts only a true result with `enoughSpace` set to true as success.
  virtual bool PerformCleanup(bool& enoughSpace) = 0;

 private:
  unsigned freeSpace;
  unsigned freeSpaceRequired;
};

}  // namespace qv::upgrader::cleanup
