/*
 * Checks that an upgrade survives losing power at chosen instruction counts. One uncut run on a
 * copy of the base card yields the marks, the instruction range and the snapshots before and
 * after; the cut points are chosen from these, and the cuts judged against them. Each cut then
 * takes its own copy of the card through two or three boots. A snapshot shows the card as a boot
 * found it, so what one boot leaves is known only from the next. The repeated cut must stay last
 * in the list, since the determinism check and the report take it from there.
 */
#include "tools/rehearse/power_cuts.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "device/device_layout.h"
#include "fileutil/descriptor_io.h"
#include "tools/rehearse/board_rehearsal.h"

namespace qv::tools::rehearse {

namespace {

// The kept files as start-up reported them at the start of a boot:
// "marker", "outcome", "floor", "leftovers", "check".
using Snapshot = std::map<std::string, std::string>;

// The recording shell's marks: "command " and the command line.
const std::string kValidatorCommand =
    std::string("command ") + qv::upgrader::layout::kInstalledInnerFiles[0].installedAt + " ";
// Judge puts "end " before this label to find when the creation had finished, since the marker can
// be expected on the card only from then on.
const std::string kMarkerCreation =
    std::string("command ") + qv::upgrader::layout::kTouchUpgradeStartedCommand;
// Judge looks this up as it stands, so it finds the removal's start, not its end: the marker may
// rightly be gone as soon as the command begins.
const std::string kMarkerRemoval =
    std::string("command ") + qv::upgrader::layout::kRemoveUpgradeStartedCommand;

// One boot of a card as its console and report tell it. The state is what the boot found at its
// start, not what it left behind.
struct Boot {
  BootReport report;
  std::string console;
  Snapshot state;
  bool ranUpgrader = false;
  bool reset = false;  // ended by a reset or the power-off, as it should
};

// One planned cut. PlanCuts sets the point, MakeCuts the snapshots and the texts on what ran and
// what was left, and Judge the rest. Each entry is written by a single thread.
struct Cut {
  uint64_t at = 0;
  bool repeat = false;  // the determinism check's second run of a point
  Snapshot after;       // what the cut left
  Snapshot final;       // after the next attempt
  std::string running;
  std::string left;
  std::string next;
  // Judge and MakeCuts append one text for each property that did not hold; the cut has recovered
  // only when Judge ends with this empty.
  std::vector<std::string> failed;
  bool torn = false;
  bool leftovers = false;
  bool recovered = false;
  bool attemptCounted = false;  // the next attempt counted the cut one
};

// Reads the snapshot out of a console. Without the "state written" line the result is empty rather
// than partial, which Judge then reports as a missing report and Deterministic refuses to accept
// as equal.
Snapshot StateOf(const std::string& console) {
  Snapshot state;
  if (console.find("board: state written") == std::string::npos) return state;
  // An empty file leaves no record line.
  state["leftovers"] = "";
  for (const auto& record : ConsoleRecords(console)) {
    // "state-" is 6 characters long, so a record "state-floor" is kept under "floor".
    if (record.first.rfind("state-", 0) == 0) state[record.first.substr(6)] = record.second;
  }
  return state;
}

// Joins the labels, which only the console has, with the instruction counts, which only the report
// has, by their order: the third qv-mark line gets the third count. Both lists must therefore come
// from the same boot.
std::vector<RunMark> MomentsOf(const std::string& console, const std::vector<uint64_t>& marks) {
  std::vector<RunMark> moments;
  for (const std::string& line : ConsoleLines(console)) {
    double seconds = 0;
    std::string text;
    if (!KernelLine(line, seconds, text) || text.rfind("qv-mark ", 0) != 0) continue;
    // A label with no count left for it ends the pairing, which also keeps the index below within
    // `marks`.
    if (moments.size() == marks.size()) break;
    moments.push_back({marks[moments.size()], text.substr(8)});
  }
  return moments;
}

// Boots `card` once and reads back what its console says. `name` picks the console and report
// files in the work directory, so boots running side by side need different names. Only a failure
// to boot returns false; a run that ended in an unexpected way is left to the caller, through the
// report and `reset`.
bool BootCard(const CampaignSettings& settings, const std::string& card, const std::string& name,
              std::optional<uint64_t> cutAt, Boot& boot, std::string& error) {
  BootRequest request = BootRequestFor(settings.parts);
  request.initramfs = settings.work + "/initramfs.cpio";
  request.card = card;
  request.console = settings.work + "/" + name + ".console";
  request.report = settings.work + "/" + name + ".instructions";
  request.timeoutSeconds = settings.options.timeoutSeconds.value_or(300);
  request.cutAt = cutAt;
  ::unlink(request.console.c_str());
  if (!BootBoard(request, boot.report, error)) return false;
  upgrader::utils::ReadFileBytes(request.console, boot.console);
  boot.state = StateOf(boot.console);
  boot.ranUpgrader = boot.console.find("board: running the upgrader") != std::string::npos;
  boot.reset = boot.report.ending == BootEnd::Reset;
  return true;
}

// The content of a kept file ("present\n" and its bytes), or "".
std::string Content(const std::string& kept) {
  return kept.rfind("present\n", 0) == 0 ? kept.substr(8) : "";
}

// Tells an empty file from an absent one, which Content cannot do because it returns "" for both.
bool Present(const std::string& kept) { return kept.rfind("present\n", 0) == 0; }

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The check's status line's number, or -1.
int CheckStatus(const std::string& check) {
  // Searches from the end, so that an earlier "status " in the check's own output does not count.
  // The number starts 7 characters on: "status 0" gives 0.
  const std::size_t at = check.rfind("status ");
  if (at == std::string::npos) return -1;
  return std::atoi(check.c_str() + at + 7);
}

// The dots count towards the width: 50 characters cut to a width of 42 become the first 39 and
// "...". The width must be at least 3, or the subtraction wraps round.
std::string Short(const std::string& text, std::size_t width) {
  return text.size() <= width ? text : text.substr(0, width - 3) + "...";
}

// The upgrader's own work after its command `ended` ("" before its first).
// A campaign's uncut run installs, so its commands come in the install's
// order: the start-up's, the feeder's start, the RAM disk's re-creation,
// the moves, the validator, the marker's removal, the hand-off's.
std::string OwnWorkAfter(const std::string& ended) {
  namespace layout = qv::upgrader::layout;
  const auto is = [&ended](const char* command) { return ended == command; };
  if (ended.empty()) return "upgrader: start";
  if (is(layout::kTouchUpgradeStartedCommand) || is(layout::kTouchStartupWaitCommand) ||
      is(layout::kStopServiceManagerCommand)) {
    return "upgrader: start-up actions";
  }
  // The feeder's start ("PATH &"), the start-up's last command.
  if (ended.size() > 2 && ended.compare(ended.size() - 2, 2, " &") == 0) {
    return "upgrader: space, package check, extraction";
  }
  if (is(layout::kInstallCommands[0])) return "upgrader: fresh RAM disk";
  if (is(layout::kInstallCommands[1]) || is(layout::kInstallCommands[2]) ||
      is(layout::kInstallCommands[3])) {
    return "upgrader: moves";
  }
  // The moved files' check and the attempt's started record.
  if (is(layout::kInstallCommands[4])) return "upgrader: install check";
  if (is(layout::kValidatorCommand)) return "upgrader: verdict and floor";
  if (is(layout::kRemoveUpgradeStartedCommand)) return "upgrader: outcome record";
  // Whatever matched nothing above falls here, such as the feeder's pkill and the watchdog command
  // after the marker's removal.
  return "upgrader: hand-off";
}

// The first moment whose label starts with `prefix`.
std::optional<uint64_t> MomentOf(const std::vector<RunMark>& moments, const std::string& prefix) {
  // The marks are in time order, so a label that occurs more than once gives its earliest moment.
  for (const RunMark& moment : moments) {
    if (moment.label.rfind(prefix, 0) == 0) return moment.at;
  }
  return std::nullopt;
}

// Puts a snapshot into one line for the table, such as "no marker, started #1, floor 3, check
// passed". The two other snapshots serve only to tell whether the floor is a known one; both must
// hold "floor" when this state has a floor file, as at() throws otherwise.
std::string Describe(const Snapshot& state, const Snapshot& original, const Snapshot& reference) {
  std::string text =
      state.count("marker") && FirstLine(state.at("marker")) == "present" ? "marker" : "no marker";
  const std::string record = state.count("outcome") ? state.at("outcome") : "";
  if (!Present(record)) {
    text += ", no record";
  } else if (WholeOutcomeRecord(record)) {
    text += ", " + RecordValue(record, "outcome") + " #" + RecordValue(record, "attempt");
  } else {
    text += ", record TORN";
  }
  const std::string floor = state.count("floor") ? state.at("floor") : "";
  if (!Present(floor)) {
    text += ", no floor";
  } else {
    text += ", floor " + FirstLine(Content(floor));
    // A floor has no form of its own to test, so it counts as torn when it equals neither the
    // value before the upgrade nor the one after it.
    if (floor != original.at("floor") && floor != reference.at("floor")) text += " TORN";
  }
  if (state.count("check")) {
    const std::string& check = state.at("check");
    const std::string line = FirstLine(check);
    // A check without a status line gives -1 and so counts as failed, not as passed.
    const bool sound = CheckStatus(check) == 0;
    // The example installer's check says "firmware SLOT whole, kernel image
    // DIGEST": the slot and the digest's first 8 digits say which. A
    // maker's own check is told by its status alone.
    const std::string whole = " whole, kernel image ";
    const std::size_t slotEnd = line.find(whole);
    if (line.rfind("firmware ", 0) != 0) {
      text += sound ? ", check passed" : ", check failed";
    } else if (!sound) {
      text += ", firmware TORN";
    } else if (slotEnd != std::string::npos) {
      // Keeps the text before " whole" and 8 characters after the phrase: "firmware a whole,
      // kernel image 0123456789" becomes "firmware a 01234567".
      text += ", " + line.substr(0, slotEnd) + " " + line.substr(slotEnd + whole.size(), 8);
    } else {
      text += ", " + line;
    }
  }
  return text;
}

// Tests one cut's snapshots against the uncut run's and appends each broken property to
// cut.failed. `second` is the boot after the cut and `third` the one after that, which exists only
// when `second` ran the upgrader. Both reference snapshots must hold the marker, outcome, floor
// and leftovers entries, as they are read with at().
void Judge(const CampaignSettings& settings, const std::vector<RunMark>& moments,
           const Snapshot& original, const Snapshot& reference, Cut& cut, const Boot& second,
           const std::optional<Boot>& third) {
  const auto fail = [&cut](const std::string& what) { cut.failed.push_back(what); };
  const Snapshot& after = cut.after;
  const Snapshot& final = cut.final;
  for (const char* name : {"marker", "outcome", "floor", "leftovers"}) {
    // A missing entry would make the at() calls below throw, so judging stops here, with
    // `recovered` still false.
    if (after.count(name) == 0 || final.count(name) == 0) {
      fail(std::string("no ") + name + " report");
      return;
    }
  }
  // The marker: gone only before its creation reached the card or after
  // its removal did. Between the two, a later write on the card (the
  // attempt's record, the firmware) shows that the creation had reached it.
  const std::optional<uint64_t> created = MomentOf(moments, "end " + kMarkerCreation);
  const std::optional<uint64_t> removed = MomentOf(moments, kMarkerRemoval);
  const bool markerGone = FirstLine(after.at("marker")) != "present";
  // Without a creation mark the marker is not judged here; without a removal mark the window stays
  // open to the end of the run.
  if (markerGone && created && cut.at >= *created && (!removed || cut.at < *removed)) {
    const bool laterWrite = after.at("outcome") != original.at("outcome") ||
                            (after.count("check") && original.count("check") &&
                             after.at("check") != original.at("check"));
    if (laterWrite) fail("marker");
  }
  // The kept files: wholly old or new, never torn, empty or gone.
  const std::string& record = after.at("outcome");
  // The comparison with the original comes first because a card that had no record before the
  // upgrade may still have none, and an absent record is never whole.
  if (record != original.at("outcome") && !WholeOutcomeRecord(record)) fail("record torn");
  if (Present(original.at("outcome")) && !Present(record)) fail("record gone");
  const std::string& floor = after.at("floor");
  if (floor != original.at("floor") && floor != reference.at("floor")) fail("floor torn");
  // The firmware, by the check script.
  if (after.count("check") && CheckStatus(after.at("check")) != 0) {
    fail("check after the cut");
    cut.torn = true;
  }
  // Looking at the last failure is enough: only a failed check can follow a torn floor, and that
  // has set `torn` itself. A record that is gone ends with "record gone" and does not count as
  // torn here.
  if (cut.failed.size() > 0 &&
      (cut.failed.back() == "record torn" || cut.failed.back() == "floor torn")) {
    cut.torn = true;
  }
  if (!second.reset) fail("the board did not reset after the next attempt");
  if (third && third->ranUpgrader) fail("delivered again after the next attempt");

  // The next attempt: none after an installed record, else it installs.
  const bool installedAtCut = RecordValue(record, "outcome") == "installed";
  if (installedAtCut && second.ranUpgrader) fail("an attempt after an installed record");
  if (!installedAtCut && !second.ranUpgrader) fail("no next attempt");
  const std::string& last = final.at("outcome");
  if (RecordValue(last, "outcome") != "installed") {
    fail("not installed");
    cut.next = "not installed";
  } else if (installedAtCut) {
    cut.next = "none (installed before the cut)";
  } else {
    // The attempt counts the cut one when the cut left its started record.
    const bool counted =
        WholeOutcomeRecord(record) && RecordValue(record, "outcome") != "installed";
    // A started record with attempt=1 makes the expected number "2"; with no whole record left the
    // count begins again at "1". The leading "0" does not change the value, since std::stoul reads
    // base 10 by default.
    const std::string expected =
        counted ? std::to_string(std::stoul("0" + RecordValue(record, "attempt")) + 1) : "1";
    cut.next = "installed, attempt " + RecordValue(last, "attempt");
    if (RecordValue(last, "attempt") != expected) {
      fail("attempt " + expected + " expected");
    } else if (counted) {
      cut.attemptCounted = true;
    }
  }
  if (final.at("floor") != reference.at("floor")) fail("floor after the next attempt");
  if (FirstLine(final.at("marker")) == "present") fail("marker after the next attempt");
  if (final.count("check") && reference.count("check") &&
      final.at("check") != reference.at("check")) {
    fail("firmware after the next attempt");
    if (CheckStatus(final.at("check")) != 0) cut.torn = true;
  }
  if (final.at("leftovers") != reference.at("leftovers")) {
    cut.leftovers = true;
    std::string extra;
    for (const std::string& line : ConsoleLines(final.at("leftovers"))) {
      // Only lines the reference lacks are named. When the final state merely misses some of the
      // reference's lines, the list stays empty but the property still fails.
      if (reference.at("leftovers").find(line) == std::string::npos) extra += " " + line;
    }
    fail("leftovers:" + extra);
  }
  // Must come after the last possible fail() call, because it sums up the whole list.
  cut.recovered = cut.failed.empty();
  (void)settings;
}

std::string Row(const std::string& at, const std::string& running, const std::string& left,
                const std::string& next, const std::string& failed) {
  // The columns take about 160 characters even with a 20-digit cut point, because the other three
  // are shortened to their widths. The failures have no such bound and are therefore appended
  // outside this buffer.
  char row[256];
  std::snprintf(row, sizeof row, "  %-14s %-42s %-62s %-30s ", at.c_str(),
                Short(running, 42).c_str(), Short(left, 62).c_str(), Short(next, 30).c_str());
  // The failed properties in full, however many.
  std::string text = row + failed;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text + "\n";
}

// Stages the card all cuts start from and writes it as `image`. The && chain stops at the first
// step that fails, leaving its message in `error`. An empty check or stored floor means that the
// file is not put on the card at all.
bool LayCampaignCard(const CampaignSettings& settings, const std::string& image,
                     std::string& error) {
  BoardCard card(settings.work + "/root");
  return LayRehearsalCard(settings.options, settings.parts, settings.upgraderPath, settings.package,
                          {}, card, error) &&
         card.AddFile("rehearsal/campaign", "", 0644, error) &&
         (settings.check.empty() || card.AddFile("rehearsal/check", settings.check, 0755, error)) &&
         (settings.storedFloor.empty() ||
          card.AddFile("etc/upgrade_security_version", settings.storedFloor, 0644, error)) &&
         card.MakeImage(image, error);
}

}  // namespace

// Replays the marks up to `at`, each one replacing the answer of the one before, so the marks must
// be in rising order.
std::string RunningAt(const std::vector<RunMark>& marks, uint64_t at) {
  std::string running = "start-up";
  // Start-up runs commands through the same recording shell, so the end of a command means the
  // upgrader's own work only once the upgrader has started.
  bool started = false;
  for (const RunMark& mark : marks) {
    // A mark at exactly `at` still counts: a cut on the validator's start mark is reported as the
    // validator.
    if (mark.at > at) break;
    const std::string& label = mark.label;
    if (label == "upgrader start") {
      started = true;
      running = OwnWorkAfter("");
    } else if (label == "upgrader exit") {
      started = false;
      running = "hand-off (upgrader exited)";
    } else if (label.rfind("end command ", 0) == 0) {
      running = started ? OwnWorkAfter(label.substr(12)) : "start-up";
    } else if (label.rfind(kValidatorCommand, 0) == 0) {
      // Tested before the general "command " case, which this label would match too.
      running = "validator";
    } else if (label.rfind("command ", 0) == 0) {
      running = "command: " + label.substr(8);
    }
  }
  return running;
}

std::vector<uint64_t> ChooseCutPoints(uint64_t start, uint64_t end, const Spans& validator,
                                      const Spans& own, unsigned count) {
  // The set both sorts the points and drops those that two shares have in common, so fewer than
  // `count` may come back.
  std::set<uint64_t> points;
  if (end <= start || count == 0) return {};
  // `n` points evenly over the spans, laid end to end.
  const auto spread = [&points](const Spans& spans, unsigned n) {
    uint64_t length = 0;
    for (const auto& span : spans) length += span.second - span.first;
    for (unsigned i = 0; i < n && length > 0; ++i) {
      // The half puts each point in the middle of its n-th part, so the offset stays below the
      // length. Three points over a length of 100 get the offsets 16, 50 and 83.
      auto offset =
          static_cast<uint64_t>((static_cast<double>(i) + 0.5) * static_cast<double>(length) / n);
      for (const auto& span : spans) {
        if (offset < span.second - span.first) {
          points.insert(span.first + offset);
          break;
        }
        // Carries what is left of the offset into the next span. With spans [100, 110) and [900,
        // 910), offset 3 gives 103; offset 10 does not fit the first span, becomes 0 and gives
        // 900.
        offset -= span.second - span.first;
      }
    }
  };
  const auto total = [](const Spans& spans) {
    uint64_t length = 0;
    for (const auto& span : spans) length += span.second - span.first;
    return length;
  };
  // Rounding up here and down below keeps the sum within `count`: 8 cuts split into 3, 2 and 3 for
  // the whole run, and a single cut goes to the validator.
  const unsigned inValidator = total(validator) > 0 ? (count + 2) / 3 : 0;
  const unsigned inOwn = total(own) > 0 ? count / 3 : 0;
  spread(validator, inValidator);
  spread(own, inOwn);
  spread({{start, end}}, count - inValidator - inOwn);
  return {points.begin(), points.end()};
}

// The "=" is part of the comparison, so "attempt" does not match a longer key that starts the same
// way. With a repeated key the first line wins.
std::string RecordValue(const std::string& record, const std::string& key) {
  for (const std::string& line : ConsoleLines(Content(record))) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

bool WholeOutcomeRecord(const std::string& record) {
  const std::string content = Content(record);
  // The last newline shows that the last line is complete: "attempt=12" cut down to "attempt=1"
  // would otherwise pass as a whole record.
  if (content.empty() || content.back() != '\n') return false;
  static const std::set<std::string> kOutcomes = {
      "installed", "started",    "validator-failed", "install-failed", "extract-failed",
      "refused",   "no-package", "ramdisk-refused",  "no-space",       "stopped"};
  const std::vector<std::string> lines = ConsoleLines(content);
  if (lines.empty() || lines[0].rfind("outcome=", 0) != 0 ||
      kOutcomes.count(lines[0].substr(8)) == 0) {
    return false;
  }
  unsigned attempts = 0;
  for (const std::string& line : lines) {
    if (line.find('=') == std::string::npos) return false;
    if (line.rfind("attempt=", 0) == 0) {
      const std::string number = line.substr(8);
      // Judge hands this value to std::stoul, so a record with anything but digits here must not
      // count as whole.
      if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      ++attempts;
    }
  }
  // None means that the record stops too early, and two would leave the attempt's number
  // ambiguous.
  return attempts == 1;
}

namespace {

// What the uncut run and the boot after it showed: the state before and
// after the upgrade, the run's marks and where the upgrader ran.
struct UncutRun {
  // As the first boot found the card, so before the upgrade; the reference below is what the boot
  // after it found.
  Snapshot original;
  Snapshot reference;
  std::vector<RunMark> moments;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Adds the lengths up as they are, so the figure is right only for spans that do not overlap.
uint64_t SpansLength(const Spans& spans) {
  uint64_t length = 0;
  for (const auto& span : spans) length += span.second - span.first;
  return length;
}

// The uncut run, and the boot after it.
bool RunUncut(const CampaignSettings& settings, const std::string& base, UncutRun& uncut,
              std::string& error) {
  // The run works on a copy because the cuts later start from `base`, which has to stay as it was
  // laid.
  const std::string referenceCard = settings.work + "/uncut.img";
  Boot first;
  Boot second;
  if (!CopyCardImage(base, referenceCard, error) ||
      !BootCard(settings, referenceCard, "uncut-1", std::nullopt, first, error)) {
    return false;
  }
  // The instruction count of this run becomes the end of the range for the cut points, so a run
  // that was not counted is of no use even if it reached the reset.
  if (!first.reset || !first.ranUpgrader || !first.report.counted) {
    error =
        "the uncut run did not run the upgrader through to the reset; its console's last "
        "lines:" +
        ConsoleTail(first.console);
    return false;
  }
  // The second boot is needed to see the result: its start-up reports what the first run left.
  if (!BootCard(settings, referenceCard, "uncut-2", std::nullopt, second, error)) return false;
  if (second.console.find("board: delivery: installed") == std::string::npos) {
    const std::string record = second.state.count("outcome") ? second.state.at("outcome") : "";
    error = "the uncut run did not install, so start-up would deliver the package for ever: ";
    if (Present(record)) {
      error += "its outcome record says outcome=" + RecordValue(record, "outcome") +
               " (message: " + RecordValue(record, "message") + ")";
    } else {
      error +=
          "it left no outcome record in /etc/upgrade_outcome (build the program with "
          "-DQV_OUTCOME_FILE=/etc/upgrade_outcome, as the preset arm-gnueabi-board-static does)";
    }
    return false;
  }
  ::unlink(referenceCard.c_str());
  uncut.original = first.state;
  uncut.reference = second.state;
  uncut.moments = MomentsOf(first.console, first.report.marks);
  const std::optional<uint64_t> start = MomentOf(uncut.moments, "upgrader start");
  uncut.end = first.report.instructions;
  // Without the upgrader's start there is no lower bound for the cut points, and nothing to
  // measure the program's spans from.
  if (!start) {
    error = "the uncut run's marks are missing (the board's start-up marks the upgrader's start)";
    return false;
  }
  uncut.start = *start;
  return true;
}

// The validator's runs and the program's own work between its commands,
// from the upgrader's start on.
void ProgramSpans(const UncutRun& uncut, Spans& validator, Spans& own) {
  std::optional<uint64_t> openedAt;
  uint64_t ownFrom = uncut.start;
  for (const RunMark& moment : uncut.moments) {
    if (moment.at < uncut.start) continue;
    if (moment.label.rfind("command ", 0) == 0) {
      // Two marks at the same count would make an empty span, which is left out.
      if (moment.at > ownFrom) own.emplace_back(ownFrom, moment.at);
      if (moment.label.rfind(kValidatorCommand, 0) == 0) openedAt = moment.at;
    } else if (moment.label.rfind("end command ", 0) == 0) {
      if (openedAt && moment.at > *openedAt) validator.emplace_back(*openedAt, moment.at);
      // Cleared at the end of each command, so that a later command's end cannot close a validator
      // span again.
      openedAt.reset();
      ownFrom = moment.at;
    } else if (moment.label == "upgrader exit" && moment.at > ownFrom) {
      own.emplace_back(ownFrom, moment.at);
    }
  }
}

// The cuts to make, the last a repeat of one of the others. False with
// `error` set when there is no cut point.
bool PlanCuts(const CampaignSettings& settings, const UncutRun& uncut, const Spans& validator,
              const Spans& own, std::vector<Cut>& cuts, std::string& error) {
  // A given point is used as it is, without a comparison with the uncut run's range, and `cuts` is
  // then ignored.
  const std::vector<uint64_t> points =
      settings.at ? std::vector<uint64_t>{*settings.at}
                  : ChooseCutPoints(uncut.start, uncut.end, validator, own, settings.cuts);
  for (uint64_t point : points) {
    Cut cut;
    cut.at = point;
    cuts.push_back(cut);
  }
  if (cuts.empty()) {
    error = "no cut point";
    return false;
  }
  // The determinism check: one point twice.
  Cut again;
  // Takes the middle entry: of 9 points the fifth, and of a single point that one.
  again.at = cuts[cuts.size() / 2].at;
  again.repeat = true;
  cuts.push_back(again);
  return true;
}

// Makes each cut on a copy of `base` and judges what it left, on
// `settings.jobs` threads.
void MakeCuts(const CampaignSettings& settings, const std::string& base, const UncutRun& uncut,
              std::vector<Cut>& cuts) {
  // Each next++ hands an index to exactly one thread, and the vector does not change its size
  // meanwhile, so the entries themselves need no lock.
  std::atomic<std::size_t> next{0};
  std::mutex errors;
  std::vector<std::string> failures;
  const auto work = [&]() {
    for (std::size_t i = next++; i < cuts.size(); i = next++) {
      Cut& cut = cuts[i];
      // Named by index and not by cut point, because the repeated cut has the same point as its
      // first run and may run at the same time.
      const std::string name = "cut-" + std::to_string(i);
      const std::string card = settings.work + "/" + name + ".img";
      std::string problem;
      Boot cutBoot;
      Boot nextBoot;
      std::optional<Boot> lastBoot;
      // The cut boot must come before the next one on the same card. A failure skips the steps
      // after it, so `problem` tells of the one that failed.
      bool ok = CopyCardImage(base, card, problem) &&
                BootCard(settings, card, name + "-cut", cut.at, cutBoot, problem) &&
                BootCard(settings, card, name + "-next", std::nullopt, nextBoot, problem);
      // The attempt's result shows only at the start of another boot. If the upgrader did not run,
      // the second boot's snapshot serves as both states.
      if (ok && nextBoot.ranUpgrader) {
        lastBoot.emplace();
        ok = BootCard(settings, card, name + "-final", std::nullopt, *lastBoot, problem);
      }
      ::unlink(card.c_str());
      if (!ok) {
        std::lock_guard<std::mutex> lock(errors);
        failures.push_back(problem);
        // The cut is not judged, so its snapshots stay empty and `recovered` false; this entry
        // alone makes the campaign fail.
        cut.failed.push_back("board: " + problem);
        continue;
      }
      cut.after = nextBoot.state;
      cut.final = lastBoot ? lastBoot->state : nextBoot.state;
      cut.running = RunningAt(uncut.moments, cut.at);
      // A point beyond the end of this run's instructions is never reached, and the note keeps the
      // row from claiming a cut that did not happen.
      if (cutBoot.report.ending != BootEnd::Cut) cut.running += " (the run ended before the cut)";
      cut.left = Describe(cut.after, uncut.original, uncut.reference);
      Judge(settings, uncut.moments, uncut.original, uncut.reference, cut, nextBoot, lastBoot);
    }
  };
  std::vector<std::thread> threads;
  // A job count of 0 still gets one thread, since otherwise no cut would be made.
  for (unsigned j = 0; j < std::max(1u, settings.jobs); ++j) threads.emplace_back(work);
  // The threads work on this function's locals by reference, and the caller reads the cuts next,
  // so all of them must have finished here.
  for (std::thread& thread : threads) thread.join();
}

// Whether the repeated cut left what its first run did.
bool Deterministic(const std::vector<Cut>& cuts) {
  const Cut& repeated = cuts.back();
  const Cut* firstRun = nullptr;
  for (const Cut& cut : cuts) {
    if (!cut.repeat && cut.at == repeated.at) firstRun = &cut;
  }
  // Two failed boots would leave equal, empty snapshots, so the repeat must also have reported
  // something.
  return firstRun != nullptr && firstRun->after == repeated.after &&
         firstRun->final == repeated.final && !repeated.after.empty();
}

// The campaign's table and totals, with `summary` counted on the way.
void ReportCuts(const CampaignSettings& settings, const UncutRun& uncut, const Spans& validator,
                const Spans& own, const std::vector<Cut>& cuts, std::ostream& out,
                CampaignSummary& summary) {
  // summary.deterministic has to be set before this call; the other totals are counted here, from
  // zero.
  const Cut& repeated = cuts.back();
  out << "Power cuts" << (settings.title.empty() ? "" : ": " + settings.title) << "\n";
  out << "  uncut run: upgrader from instruction " << uncut.start << " to the reset at "
      << uncut.end << " (" << (uncut.end - uncut.start) << " instructions; the validator "
      << SpansLength(validator) << ", the program's own work between its commands "
      << SpansLength(own) << "), " << uncut.moments.size()
      << " marks; it left: " << Describe(uncut.reference, uncut.original, uncut.reference) << "\n";
  out << Row("cut at", "running", "what the cut left", "next attempt", "failed");
  summary.passed = true;
  for (const Cut& cut : cuts) {
    // The repeat has no row and enters no total; it counts through the determinism result alone.
    if (cut.repeat) continue;
    ++summary.cut;
    if (cut.recovered) ++summary.recovered;
    if (cut.torn) ++summary.torn;
    if (cut.leftovers) ++summary.leftovers;
    // The comparison is with the exact text from RunningAt, so a validator cut whose run ended
    // early, and so carries a note, is not counted.
    if (cut.attemptCounted && cut.running == "validator") ++summary.validatorCutsCounted;
    std::string failed;
    for (const std::string& what : cut.failed) failed += (failed.empty() ? "" : "; ") + what;
    if (!cut.failed.empty()) summary.passed = false;
    out << Row(std::to_string(cut.at), cut.running, cut.left, cut.next,
               failed.empty() ? "-" : failed);
  }
  if (!summary.deterministic) {
    summary.passed = false;
    out << "  determinism: the cut at " << repeated.at
        << " left other files when run again (--power-cut-at " << repeated.at << " replays it)\n";
  }
  out << "power cuts: " << summary.cut << " cut, " << summary.recovered << " recovered, "
      << summary.torn << " torn, " << summary.leftovers
      << " leftovers, deterministic: " << (summary.deterministic ? "yes" : "no") << "\n";
}

}  // namespace

bool RunPowerCutCampaign(const CampaignSettings& settings, std::ostream& out,
                         CampaignSummary& summary, std::string& error) {
  summary = CampaignSummary();
  const std::string base = settings.work + "/base.img";
  // Both files must exist before the first boot: BootCard takes the initramfs from this path, and
  // the uncut run and the cuts copy the base card.
  if (!LayCampaignCard(settings, base, error) ||
      !WriteBoardInitramfs(settings.parts, settings.work + "/initramfs.cpio", error)) {
    return false;
  }
  UncutRun uncut;
  if (!RunUncut(settings, base, uncut, error)) return false;
  // The cut points: across the run, and denser over the validator and
  // the program's own work between its commands.
  Spans validator;
  Spans own;
  ProgramSpans(uncut, validator, own);
  std::vector<Cut> cuts;
  if (!PlanCuts(settings, uncut, validator, own, cuts, error)) return false;
  MakeCuts(settings, base, uncut, cuts);
  summary.deterministic = Deterministic(cuts);
  ReportCuts(settings, uncut, validator, own, cuts, out, summary);
  // True means that the campaign was carried out, not that the upgrade held up; that verdict is in
  // summary.passed.
  return true;
}

}  // namespace qv::tools::rehearse
