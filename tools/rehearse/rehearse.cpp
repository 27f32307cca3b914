#include "tools/rehearse/rehearse.h"

#include <iostream>
#include <memory>

#include "cli/command_line.h"
#include "tools/rehearse/arm_sandbox_run.h"
#include "tools/rehearse/board_rehearsal_run.h"
#include "tools/rehearse/power_cut_campaign_run.h"
#include "tools/rehearse/rehearsal_options.h"
#include "tools/rehearse/rehearsal_preparation.h"
#include "tools/rehearse/rehearsal_report.h"
#include "tools/rehearse/rehearsal_run.h"
#include "tools/rehearse/sandbox_run.h"
#include "tools/rehearse/scratch_directory.h"

namespace qv::tools::rehearse {

namespace {

// The rehearsal itself could not run (the device, the board or the package
// could not be set up): told apart from an upgrade that was not applied.
constexpr int kExitNotRun = 3;

int Fail(const std::string& message) {
  std::cout.flush();
  std::cerr << "rehearse: " << message << std::endl;
  return kExitNotRun;
}

// The exit status of a rehearsal that ran: 0 when the upgrade was applied
// (on the board: and the board reset), or with --expect when the outcome
// was the expected one; 1 otherwise, said on standard error.
int OutcomeStatus(const RehearsalOptions& options, const qv::sandbox::RunResult& run,
                  bool boardReset) {
  const std::string word = OutcomeWord(run);
  const bool noReset = options.place == Place::Board && word == "installed" && !boardReset;
  const std::string wanted = options.expect.value_or("installed");
  if (word == wanted && !noReset) return cli::kExitSuccess;
  std::cout.flush();
  std::cerr << "rehearse: the outcome was " << word
            << (noReset ? ", but the board did not reset" : "")
            << (options.expect ? ", not the expected " + wanted : std::string()) << std::endl;
  return cli::kExitFailure;
}

// The kind of run the options ask for.
std::unique_ptr<RehearsalRun> RunFor(const RehearsalOptions& options) {
  if (options.place == Place::Board && (options.powerCuts > 0 || options.powerCutAt)) {
    return std::make_unique<PowerCutCampaignRun>();
  }
  if (options.place == Place::Board) return std::make_unique<BoardRehearsalRun>();
  if (options.place == Place::Arm) return std::make_unique<ArmSandboxRun>();
  return std::make_unique<SandboxRun>();
}

}  // namespace

int RunRehearse(const std::vector<std::string>& arguments) {
  RehearsalOptions options;
  std::string error;
  if (!ParseRehearsalOptions(arguments, options, error)) {
    std::cerr << "rehearse: " << error << " (see rehearse --help)" << std::endl;
    return cli::kExitUsage;
  }
  if (options.help) {
    std::cout << RehearseHelp();
    return cli::kExitSuccess;
  }
  ScratchDirectory scratch;
  RehearsalInputs inputs;
  if (!PrepareRehearsal(options, scratch, inputs, error)) return Fail(error);
  RunOutcome outcome;
  if (!RunFor(inputs.options)->Run(inputs, scratch, outcome, error)) return Fail(error);
  if (!outcome.told) return outcome.status;
  WriteReport(std::cout, *outcome.told);
  return OutcomeStatus(inputs.options, outcome.told->run, outcome.boardReset);
}

}  // namespace qv::tools::rehearse
