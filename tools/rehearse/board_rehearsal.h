// The rehearsal on the emulated ARM board: the board of scripts/test-board
// (qemu-system-arm -M raspi0, Debian's Raspberry Pi kernel, busybox, the
// softdog as /dev/watchdog) booted with the package in its RAM disk, the
// static ARM upgrader run as the device's start-up runs it, and what the
// board told read back from its console into the record every rehearsal
// fills (rehearsal_report.h).
//
// The board is board_harness.h's: its parts come from --board-kit and
// --board-build (default: what the build was configured with). The card,
// the initramfs and the console are written in the rehearsal's scratch
// directory.
#pragma once

#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"
#include "tools/rehearse/board_harness.h"
#include "tools/rehearse/rehearsal_options.h"
#include "tools/rehearse/scratch_directory.h"

namespace qv::tools::rehearse {

struct BoardRun {
  qv::sandbox::RunResult run;          // what the board told of the upgrader's run
  std::vector<std::string> setup;      // the board's lines of the set-up
  std::vector<std::string> afterExit;  // the reset, on the board's clock
  std::vector<std::string> console;    // the device programs' console lines
  std::vector<std::string> findings;   // what went wrong with the board itself
  bool reset = false;                  // the watchdog reset the board after the exit
};

// The board's parts: --board-kit and --board-build, else the configured ones.
BoardParts BoardPartsOf(const RehearsalOptions& options);

// A rehearsal's card: the board's "/" with the recording shell, the upgrader
// at /usr/sbin/upgrader, the case in /rehearsal (board/init) and the kept
// files as they are before the run.
bool LayRehearsalCard(const RehearsalOptions& options, const BoardParts& parts,
                      const std::string& upgraderPath, const std::string& package,
                      const std::vector<KeptFile>& kept, BoardCard& card, std::string& error);

// Boots the board once with `package` (its bytes) and `upgraderPath`. True
// with `result` filled when the board booted and the upgrader ran (whatever
// it did); false with `error` set when the board could not be set up or
// never ran the upgrader (then `error` ends with the console's last lines).
// `kept` are placed on the board before it boots and read back after the
// run (into the run's file tree).
bool RunOnBoard(const RehearsalOptions& options, const std::string& upgraderPath,
                const std::string& package, const std::string& packageDescription,
                const std::vector<KeptFile>& kept, ScratchDirectory& work, BoardRun& result,
                std::string& error);

// Reads a board console into `result` (the part of RunOnBoard after the
// boot). `feederPath` is the feeder given to the upgrader ("" for none);
// `kept` the files read back.
void ReadBoardConsole(const std::string& console, const std::string& feederPath, BoardRun& result,
                      const std::vector<KeptFile>& kept = {});

}  // namespace qv::tools::rehearse
