// The story of one rehearsal, for a person to read at a glance: how the
// device was set up, what the upgrader logged, printed and ran, how it
// ended and what that means, and what it left on the device.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"
#include "tools/rehearse/device_setup.h"

namespace qv::tools::rehearse {

// "ERR", "DEBUG", ... for the level of a syslog priority (facility * 8 + level).
std::string PriorityName(int priority);

// What was known about the package before the run, to name beside the
// device's own message when the run fails for it.
struct OutcomeCauses {
  std::vector<std::string> packageProblems;  // what the device needs and lacks
  std::string packageName;                   // why the name will be cut, or ""
};

// What the run amounted to, in one sentence, judged from its log, its exit
// status and the upgrade-started marker, with the causes known beforehand.
std::string DescribeOutcome(const qv::sandbox::RunResult& run, const OutcomeCauses& causes = {});

// The outcome in one word, the words of the device's outcome record:
// "installed", "refused", "validator-failed", "extract-failed",
// "install-failed", "no-package", "ramdisk-refused", "no-space" or
// "stopped". Told from the run's log and markers, whether or not the
// program writes a record.
std::string OutcomeWord(const qv::sandbox::RunResult& run);

// The outcome words, for --expect and its messages.
const std::vector<std::string>& OutcomeWords();

// The device's reason when it refused the package ("Unable to parse file:
// <reason>"), or "".
std::string RefusalReason(const qv::sandbox::RunResult& run);

// One rehearsal as told: the sandbox and the board fill the same record, so
// their reports share one layout; what a place cannot tell it leaves empty.
struct Rehearsal {
  std::string where;               // "a sandboxed device", "the emulated ARM board"
  std::vector<std::string> setup;  // the program line first, then the device's set-up
  qv::sandbox::RunResult run;      // what the upgrader did
  // The device as it stood before the upgrader ran, when the place can
  // compare its file tree and free space (the sandbox).
  std::optional<qv::sandbox::RunResult> before;
  // After the exit status: what became of the device (the reset).
  std::vector<std::string> afterExit;
  // Lines the board's programs (validator, feeder, watchdog) and kernel
  // wrote to its console during the run.
  std::vector<std::string> console;
  // Findings beside the outcome: the system-call check, the validator on
  // the device's core, the package's signature.
  std::vector<std::string> findings;
  OutcomeCauses causes;
  // The files the program keeps on the device, shown as they were before
  // the run and after it.
  std::vector<KeptFile> kept;
};

// `bytes` in double quotes, "\n", "\\", "\"" and other control bytes as
// "\xNN", so that a damaged file shows what it holds.
std::string QuotedBytes(const std::string& bytes);

// What the validator did, from the upgrader's log: "exit status 0
// (accepted)", "exit status 2 (refused)", ..., or "" when it never ran.
std::string DescribeValidator(const qv::sandbox::RunResult& run);

// True when `command` mounts the RAM disk afresh ("mount ... /tmp/ramdisk/").
bool IsRamDiskMount(const std::string& command);

// Writes the whole report.
void WriteReport(std::ostream& out, const Rehearsal& rehearsal);

}  // namespace qv::tools::rehearse
