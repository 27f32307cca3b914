/*
 * Builds a rehearsal's record from one boot of the board: it copies the starting record, adds what
 * the board told and the validator check's findings, and hands it over only when complete.
 */
#include "tools/rehearse/board_rehearsal_run.h"

#include "tools/rehearse/board_rehearsal.h"
#include "tools/rehearse/validator_check.h"

namespace qv::tools::rehearse {

bool BoardRehearsalRun::Run(const RehearsalInputs& inputs, ScratchDirectory& scratch,
                            RunOutcome& outcome, std::string& error) {
  const RehearsalOptions& options = inputs.options;
  Rehearsal rehearsal = inputs.start;
  BoardRun board;
  // On failure `outcome` stays untouched and `error` is the one RunOnBoard set.
  if (!RunOnBoard(options, options.upgraderPath, inputs.package, inputs.packageDescription,
                  rehearsal.kept, scratch, board, error)) {
    return false;
  }
  rehearsal.where = "the emulated ARM board";
  // Appended, not assigned, so lines already in the starting record stay, ahead of the board's.
  rehearsal.setup.insert(rehearsal.setup.end(), board.setup.begin(), board.setup.end());
  rehearsal.setup.insert(rehearsal.setup.end(), inputs.keptLines.begin(), inputs.keptLines.end());
  rehearsal.setup.insert(rehearsal.setup.end(), inputs.warnings.begin(), inputs.warnings.end());
  rehearsal.run = std::move(board.run);
  rehearsal.afterExit = std::move(board.afterExit);
  rehearsal.console = std::move(board.console);
  inputs.signature.AddTo(rehearsal);
  rehearsal.findings.insert(rehearsal.findings.end(), board.findings.begin(), board.findings.end());
  // A finding here is only recorded; Run still returns true, so callers must read the findings
  // too.
  for (const std::string& finding : CheckValidatorOnDeviceCore(inputs.package, scratch)) {
    rehearsal.findings.push_back(finding);
  }
  outcome.told = std::move(rehearsal);
  outcome.boardReset = board.reset;
  return true;
}

}  // namespace qv::tools::rehearse
