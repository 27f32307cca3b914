// The power-cut campaign on the emulated board (rehearse --board
// --power-cuts N, --power-cut-at INSTRUCTIONS; qv_board_test --power-cuts
// N). One uncut run first, from a fresh card: it counts the instructions
// from the upgrader's start to the reset and the board's marks (the
// upgrader's start and exit, each command's start and end), and shows what
// an uncut upgrade leaves. Then each cut point, from its own copy of that
// card, side by side: the board is cut there (the power-cut plugin ends the
// emulator), booted again from what the cut left (start-up delivers the
// package again while its delivery record says so), the next attempt runs
// to its reset, and the board is booted once more. Each cut is judged by
// properties of the device's kept files (the marker, the outcome record,
// the stored floor, what is left in /tmp and "*.new", the check script's
// verdict on the firmware), read by the board's start-up at the start of
// every boot.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/rehearse/board_harness.h"
#include "tools/rehearse/rehearsal_options.h"

namespace qv::tools::rehearse {

struct CampaignSettings {
  RehearsalOptions options;  // the package's name, the feeder, --timeout
  BoardParts parts;
  std::string upgraderPath;
  std::string package;         // its bytes
  std::string check;           // the check script's bytes; empty: none
  std::string storedFloor;     // the floor file's content at the start; empty: none
  unsigned cuts = 0;           // cut points chosen across the run
  std::optional<uint64_t> at;  // or this one cut point (a replay)
  unsigned jobs = 1;           // boots side by side
  std::string work;            // an empty directory for the cards and consoles
  std::string title;           // the campaign's name in the report
};

struct CampaignSummary {
  unsigned cut = 0;
  unsigned recovered = 0;
  unsigned torn = 0;
  unsigned leftovers = 0;
  // Cuts during the validator's run after which the next attempt counted
  // the cut one (its started record) in its attempt number.
  unsigned validatorCutsCounted = 0;
  bool deterministic = false;
  bool passed = false;  // every property held at every cut
};

// Spans of instruction counts, [first, second).
using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

// The cut points for `count` cuts over [start, end): a third of them
// (rounded up) evenly over the validator's run, a third (rounded down)
// evenly over the program's own work between its commands, the rest evenly
// over the whole; sorted, without repeats. A share whose spans are empty
// goes to the whole.
std::vector<uint64_t> ChooseCutPoints(uint64_t start, uint64_t end, const Spans& validator,
                                      const Spans& own, unsigned count);

// A mark of a board run (board/mark.h): its instruction count from
// power-on and its label, as qv-mark said it ("upgrader start", "command
// LINE", "end command LINE", "upgrader exit").
struct RunMark {
  uint64_t at = 0;
  std::string label;
};

// What ran at instruction `at` of the uncut run, by its marks in order:
// "start-up" before the upgrader's start, "command: LINE", "validator",
// the upgrader's own work between its commands named by its stage
// ("upgrader: moves"), "hand-off (upgrader exited)" after its exit.
std::string RunningAt(const std::vector<RunMark>& marks, uint64_t at);

// Whether `record` (a kept file as the board's start-up reports it:
// "present\n" and the content, or "absent\n") is a whole outcome record:
// "key=value" lines, the first "outcome=" a known outcome, one "attempt=N".
bool WholeOutcomeRecord(const std::string& record);

// The record's value of `key`, or "".
std::string RecordValue(const std::string& record, const std::string& key);

// Runs the campaign and writes its table and last line to `out`. False with
// `error` set when the uncut run could not be made (then nothing was cut).
bool RunPowerCutCampaign(const CampaignSettings& settings, std::ostream& out,
                         CampaignSummary& summary, std::string& error);

}  // namespace qv::tools::rehearse
