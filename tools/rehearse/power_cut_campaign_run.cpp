/*
 * Fills the campaign's settings from the rehearsal's inputs, prints the set-up, and hands over to
 * the campaign, which writes its progress straight to standard output. Its working files live in a
 * directory of their own under the scratch directory, which is emptied and removed once the
 * campaign returns, whether or not it ran.
 */
#include "tools/rehearse/power_cut_campaign_run.h"

#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "cli/command_line.h"
#include "fileutil/descriptor_io.h"
#include "tools/rehearse/board_rehearsal.h"
#include "tools/rehearse/power_cuts.h"

namespace qv::tools::rehearse {

namespace {

// Returning 0 keeps the walk going even when an entry cannot be removed. The walk must be
// depth-first, since a directory can only be removed once it is empty.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

bool PowerCutCampaignRun::Run(const RehearsalInputs& inputs, ScratchDirectory& scratch,
                              RunOutcome& outcome, std::string& error) {
  const RehearsalOptions& options = inputs.options;
  CampaignSettings settings;
  settings.options = options;
  settings.parts = BoardPartsOf(options);
  settings.upgraderPath = options.upgraderPath;
  settings.package = inputs.package;
  settings.cuts = options.powerCuts;
  settings.at = options.powerCutAt;
  // `hardware_concurrency` may return 0 when the count is unknown, so at least one job is used.
  settings.jobs =
      options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  if (!options.checkScript.empty() &&
      !upgrader::utils::ReadFileBytes(options.checkScript, settings.check)) {
    error = "cannot read the check script " + options.checkScript;
    return false;
  }
  settings.work = scratch.Path() + "/campaign";
  // An existing directory also counts as a failure, so the campaign never starts among older
  // files.
  if (::mkdir(settings.work.c_str(), 0700) != 0) {
    error = "cannot create " + settings.work;
    return false;
  }
  std::string release;
  std::string campaignError;
  ReadBoardRelease(settings.parts, release, campaignError);
  std::cout << "Rehearsal: power cuts on the emulated ARM board\n";
  std::vector<std::string> setup = inputs.start.setup;
  setup.push_back("board       qemu-system-arm -M raspi0 (ARM1176), Linux " + release +
                  ", \"/\" on its SD card (ext4), cut by the power-cut plugin");
  setup.push_back("package     /tmp/ramdisk/" + options.packageName + ": " +
                  inputs.packageDescription);
  setup.push_back("check       " + (options.checkScript.empty()
                                        ? std::string("none (the program's own properties)")
                                        : options.checkScript));
  setup.insert(setup.end(), inputs.warnings.begin(), inputs.warnings.end());
  for (const std::string& line : setup) std::cout << "  " << line << "\n";
  std::cout << "\n";
  CampaignSummary summary;
  // The result is kept until the working directory has been cleared, so a failed campaign is
  // cleaned up too.
  const bool ran = RunPowerCutCampaign(settings, std::cout, summary, campaignError);
  ::nftw(settings.work.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  if (!ran) {
    error = campaignError;
    return false;
  }
  // A property that did not hold is a result, not an error: it sets the status, and the function
  // still returns true.
  outcome.status = summary.passed ? cli::kExitSuccess : cli::kExitFailure;
  return true;
}

}  // namespace qv::tools::rehearse
