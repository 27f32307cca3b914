// The rehearsal on the emulated ARM board (board_rehearsal.h): one boot
// with the package in its RAM disk, and the validator checked on the
// device's core.
#pragma once

#include <string>

#include "tools/rehearse/rehearsal_run.h"

namespace qv::tools::rehearse {

class BoardRehearsalRun final : public RehearsalRun {
 public:
  bool Run(const RehearsalInputs& inputs, ScratchDirectory& scratch, RunOutcome& outcome,
           std::string& error) override;
};

}  // namespace qv::tools::rehearse
