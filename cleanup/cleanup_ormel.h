// The device's cleanup policy. PerformCleanup frees space on "/" in four
// stages (static files, module directories of kernels that are not running,
// rotated logs one at a time, extra programs and libraries), measures after
// each and stops with a short report on standard output as soon as the
// requirement is met.
#pragma once

#include "cleanup/cleanup_base.h"

namespace qv::upgrader::cleanup {

class CleanupOrmel : public CleanupBase {
 public:
  explicit CleanupOrmel(unsigned freeSpaceRequired);
  ~CleanupOrmel() override;

  // Runs the stages. Always returns true. When enough space is free by the
  // end of a stage, writes the report (the stage's line, "FreeSpace: <n>",
  // "Required: <n>"), sets `enoughSpace` to true and flushes file-system
  // buffers. When the last stage still falls short, writes nothing more and
  // leaves `enoughSpace` untouched.
  bool PerformCleanup(bool& enoughSpace) override;

 private:
  // Measures (a failed measure keeps the earlier figure) and answers
  // whether the requirement is met.
  bool MeasureEnough();
  // The closing report that begins with `stageLine`; sets `enoughSpace`.
  bool Report(const char* stageLine, bool& enoughSpace);

  void ClearStaticFiles();
  void ClearKernelModules();
  // Removes rotated logs one per pass until enough space is free or none is
  // left (or one cannot be removed); then measures and answers as above.
  bool ClearLogFiles();
  void ClearExtraFiles();
};

}  // namespace qv::upgrader::cleanup
