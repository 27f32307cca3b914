// The power-cut campaign on the emulated ARM board (power_cuts.h): its
// set-up, its table and its last line, told as it goes rather than in the
// one report of a single run.
#pragma once

#include <string>

#include "tools/rehearse/rehearsal_run.h"

namespace qv::tools::rehearse {

class PowerCutCampaignRun final : public RehearsalRun {
 public:
  // Tells nothing in `outcome`; its status is 0 when every property held
  // at every cut, 1 otherwise.
  bool Run(const RehearsalInputs& inputs, ScratchDirectory& scratch, RunOutcome& outcome,
           std::string& error) override;
};

}  // namespace qv::tools::rehearse
