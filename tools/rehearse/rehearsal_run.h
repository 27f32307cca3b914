// One kind of rehearsal run (the sandbox, the sandbox under qemu-arm, the
// emulated board, the board's power-cut campaign), started from what every
// kind shares: the options, the package and the set-up lines the
// preparation made (rehearsal_preparation.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/rehearse/rehearsal_options.h"
#include "tools/rehearse/rehearsal_report.h"
#include "tools/rehearse/scratch_directory.h"

namespace qv::tools::rehearse {

// The signature pre-check's line, completed once the device has had its
// say; empty when no check was asked for.
struct SignatureVerdict {
  std::string lead;     // "signature   as \"upgrade-package verify ...\" checks it: "
  std::string verdict;  // the check's own verdict, before the run

  // Adds the set-up line and the finding to `told`, the verdict reconciled
  // with the run's outcome.
  void AddTo(Rehearsal& told) const;
};

// What every kind of run starts from.
struct RehearsalInputs {
  RehearsalOptions options;  // with the upgrader's path settled
  std::string package;       // its bytes
  std::string packageDescription;
  // The program line in `setup`, the kept files and the known causes: the
  // record each run completes.
  Rehearsal start;
  std::vector<std::string> keptLines;  // the kept files' set-up lines
  std::vector<std::string> warnings;   // "warning     ..." set-up lines
  SignatureVerdict signature;
};

// What a run yields: the rehearsal for the report (WriteReport), or, for a
// run that told its own story as it went (the campaign's table), none and
// the exit status.
struct RunOutcome {
  std::optional<Rehearsal> told;
  bool boardReset = false;  // the board reset after the upgrader's exit
  int status = 0;           // when nothing is told
};

class RehearsalRun {
 public:
  virtual ~RehearsalRun() = default;
  // Runs the upgrader once. False with `error` set when the run could not
  // be set up (the rehearsal did not run).
  virtual bool Run(const RehearsalInputs& inputs, ScratchDirectory& scratch, RunOutcome& outcome,
                   std::string& error) = 0;
};

}  // namespace qv::tools::rehearse
