/*
 * Turns the record of one finished run into a text report and into short verdicts on how it ended.
 * The verdicts rest on fixed message prefixes: FindLogMessage looks for them in the log, and the
 * outcome, refusal and validator functions share several of them, so a reworded upgrader message
 * has to be followed in each. Where one message can mean two endings, the upgrade-started marker
 * in the final tree decides. WriteReport gathers these answers, writes its sections in a fixed
 * order to the caller's stream, and leaves out sections the place could not fill.
 */
#include "tools/rehearse/rehearsal_report.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>

#include "device/device_layout.h"
#include "sandbox/byte_text.h"
#include "sandbox/tree_diff.h"

namespace qv::tools::rehearse {

// Judges by the first word and the last one, so the options between them may change freely. "mount
// -t tmpfs -o size=30M /tmp/ramdisk/" ends in the RAM disk's path and counts; "umount
// /tmp/ramdisk/" fails the first check because the prefix must stand at position 0.
bool IsRamDiskMount(const std::string& command) {
  if (command.rfind("mount ", 0) != 0) return false;
  // The prefix just matched holds a space, so this search cannot fail and `last + 1` stays within
  // the string. A command ending in a space yields an empty mount point, which matches neither
  // spelling.
  const std::size_t last = command.find_last_of(' ');
  const std::string point = command.substr(last + 1);
  namespace layout = qv::upgrader::layout;
  return point == layout::kRamDiskDirectoryWithSlash || point == layout::kRamDiskDirectory;
}

namespace {

using qv::sandbox::ByteText;
using qv::sandbox::DescribeEntry;
using qv::sandbox::DiffTrees;
using qv::sandbox::EntryType;
using qv::sandbox::RunResult;
using qv::sandbox::TreeChange;
using qv::sandbox::TreeDiff;

namespace layout = qv::upgrader::layout;
using layout::kStartupWaitMarker;
using layout::kUpgradeStartedMarker;
// Limit for each kind of change separately, so a large tree difference stays readable; the count
// in the label is still the full one.
constexpr std::size_t kMostListed = 40;

// Strips the whole run of line ends at the tail, while those inside the text stay. Log messages
// carry their own "\n", which would otherwise break the sentences they are quoted in.
std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The text after `prefix` of the first log message that starts with it.
bool FindLogMessage(const RunResult& run, const std::string& prefix, std::string& rest) {
  // Records are tried in log order and the first match wins. `rest` is written only on a match,
  // without its line end, so callers can compare it with exact words such as "Invalid offset".
  for (const auto& record : run.syslog) {
    if (record.message.rfind(prefix, 0) == 0) {
      rest = WithoutLineEnd(record.message.substr(prefix.size()));
      return true;
    }
  }
  return false;
}

// For display only: arguments are not quoted, so one that holds a space looks like two.
std::string JoinArguments(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    if (!text.empty()) text += ' ';
    text += argument;
  }
  return text;
}

// The title stands at the left margin after a blank line, while the sections' own lines are
// indented; that is how a reader, or a test, tells the two apart.
void Heading(std::ostream& out, const std::string& title) { out << '\n' << title << '\n'; }

// Prints nothing for an empty list. With 45 changes it prints 40 lines and then "... and 5 more".
void ListChanges(std::ostream& out, const char* label, const std::vector<TreeChange>& changes) {
  if (changes.empty()) return;
  out << "  " << label << " (" << changes.size() << "):\n";
  for (std::size_t i = 0; i < changes.size() && i < kMostListed; ++i) {
    out << "    " << changes[i].path << "  (" << changes[i].detail << ")\n";
  }
  if (changes.size() > kMostListed) {
    out << "    ... and " << changes.size() - kMostListed << " more\n";
  }
}

// Compares the trees before and after first, and turns to the commands only for a marker found in
// neither. Without them, a marker made and lost within the run would look as if it had never
// existed.
std::string MarkerStory(const RunResult& before, const RunResult& run, const std::string& path) {
  const bool was = before.Find(path) != nullptr;
  const bool is = run.Find(path) != nullptr;
  const bool touched = std::find(run.shellCommands.begin(), run.shellCommands.end(),
                                 "touch " + path) != run.shellCommands.end();
  if (was && is) return "present before and after";
  if (is) return "created by the run, still present";
  if (was) return "removed by the run";
  // A fresh mount hides what was touched in the old RAM disk, so it explains the loss only for
  // paths below that directory. A marker under /etc that is gone must have been removed instead,
  // and falls through to the next case.
  const bool remounted =
      std::any_of(run.shellCommands.begin(), run.shellCommands.end(), IsRamDiskMount);
  if (touched && remounted && path.rfind(layout::kRamDiskDirectoryWithSlash, 0) == 0) {
    return "created by the run, then lost when the RAM disk was mounted afresh";
  }
  if (touched) return "created and removed again by the run";
  return "absent";
}

void WriteRamDisk(std::ostream& out, const RunResult& run) {
  const std::string ramdisk = layout::kRamDiskDirectory;
  std::string mountText = "not a mount point";
  // The loop does not stop at a match: when several mounts share the point, the last one listed
  // supplies the text. Both spellings of the path, with and without the slash, are accepted.
  for (const auto& mount : run.finalMounts) {
    if (mount.mountPoint == ramdisk || mount.mountPoint == ramdisk + "/") {
      mountText = mount.fsType + " (" + mount.options + ")";
    }
  }
  out << "  RAM disk " << ramdisk << "/: " << mountText << '\n';
  bool any = false;
  for (const auto& state : run.finalTree) {
    // Requiring the slash keeps out the directory's own entry and neighbours whose names merely
    // begin alike. The same length plus one is cut off below, so "/tmp/ramdisk/kernel_image" is
    // shown as "kernel_image".
    if (state.path.rfind(ramdisk + "/", 0) != 0) continue;
    out << "    " << state.path.substr(ramdisk.size() + 1) << "  (" << DescribeEntry(state)
        << ")\n";
    any = true;
  }
  if (!any) out << "    (empty)\n";
}

// A file the program keeps, after the run and as it was before.
void WriteKeptFile(std::ostream& out, const KeptFile& kept, const RunResult& run) {
  const qv::sandbox::FileState* after = run.Find(kept.path);
  // An absent file and an empty one are different states: the first reads absent, the second shows
  // as a pair of quotes.
  const std::string before = kept.before ? QuotedBytes(*kept.before) : std::string("absent");
  if (after == nullptr) {
    out << "  " << kept.what << " " << kept.path << ": absent (before the run: " << before << ")\n";
    return;
  }
  // A file that did not exist before can never be "unchanged", even if it is empty now.
  const bool unchanged = kept.before && *kept.before == after->contents;
  const std::string was = unchanged ? "unchanged" : "before the run: " + before;
  // Short values go on one line with their control bytes visible; a record is text of several
  // lines and is listed line by line below.
  if (!kept.record) {
    out << "  " << kept.what << " " << kept.path << ": " << QuotedBytes(after->contents) << " ("
        << was << ")\n";
    return;
  }
  out << "  " << kept.what << " " << kept.path << " (" << was << "):\n";
  std::size_t start = 0;
  while (start < after->contents.size()) {
    std::size_t end = after->contents.find('\n', start);
    // A last line without "\n" runs to the end of the contents. Left at npos, `end + 1` would wrap
    // to 0 and the loop would start over for ever.
    if (end == std::string::npos) end = after->contents.size();
    out << "    " << after->contents.substr(start, end - start) << '\n';
    start = end + 1;
  }
}

std::string ExitStory(const RunResult& run) {
  // Asked first, because a device stopped from outside has neither an exit status nor a signal of
  // its own to report.
  if (run.timedOut) return "none: the device was stopped after its time-out";
  if (!run.exited)
    return "none: the upgrader was killed by signal " + std::to_string(run.termSignal);
  // The upgrader's statuses do not follow the usual custom: 1 is the good sign here. It speaks of
  // verification alone, so whether the upgrade was applied has to come from DescribeOutcome.
  switch (run.exitStatus) {
    case 0:
      return "0: the run stopped before the package was verified";
    case 1:
      return "1: the package was verified";
    default:
      return std::to_string(run.exitStatus) + ": not a status the upgrader should give";
  }
}

}  // namespace

std::string QuotedBytes(const std::string& bytes) {
  std::string text = "\"";
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xc3 would be negative and pass for a control byte. As
    // unsigned it is above 0x7f and is copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\\' || c == '"') {
      text += std::string("\\") + c;
    } else if (byte < 0x20 || byte == 0x7f) {
      // The escape takes four characters and the closing zero, as in "\x1f", so eight bytes are
      // enough.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    } else {
      text += c;
    }
  }
  return text + "\"";
}

std::string PriorityName(int priority) {
  static const char* const kLevels[] = {"EMERG",   "ALERT",  "CRIT", "ERR",
                                        "WARNING", "NOTICE", "INFO", "DEBUG"};
  if (priority < 0) return "?";
  // The low three bits are the level, which also keeps the index inside the eight names: 11 is 1 *
  // 8 + 3, and 11 & 7 gives 3, "ERR".
  return kLevels[priority & 7];
}

// Tries the known messages one after another and returns at the first one found anywhere in the
// log. The order of the checks therefore matters wherever one prefix contains another, as the two
// RAM disk ones do.
std::string DescribeOutcome(const RunResult& run, const OutcomeCauses& causes) {
  std::string problems;
  // Each cause brings its own leading "; ", so it can be appended straight after the device's
  // reason inside the parentheses and leaves no trace when there is none.
  for (const std::string& problem : causes.packageProblems) problems += "; " + problem;
  const std::string nameCause = causes.packageName.empty() ? "" : "; " + causes.packageName;
  std::string detail;
  // Covers both a time-out and a death by signal. The log is not consulted then, since its last
  // message need not be how the run ended.
  if (!run.exited) return "The upgrader did not end by itself; see its output above.";
  // This message begins with the program's path, as in "/usr/bin/upgrader: No watchdog provided",
  // so it is searched for within the text and not as a prefix.
  const bool noFeeder = std::any_of(run.syslog.begin(), run.syslog.end(), [](const auto& record) {
    return record.message.find(": No watchdog provided") != std::string::npos;
  });
  if (noFeeder) {
    return "Stopped at once: no watchdog feeder was given, so nothing was touched.";
  }
  // Has to come before the shorter "Unable to use the RAM disk " further down, which would match
  // this message too and tell the later refusal, after work had begun.
  if (FindLogMessage(run, "Unable to use the RAM disk /tmp/ramdisk: ", detail)) {
    return "Stopped at once: the RAM disk /tmp/ramdisk is not the program's own (" + detail +
           "), so nothing was touched.";
  }
  if (FindLogMessage(run, "Unable to sufficiently cleanup the OS", detail)) {
    return "Stopped: even after the cleanup \"/\" has less than the 25 MiB the upgrade needs; the "
           "package was not looked at.";
  }
  if (FindLogMessage(run, "Unable to locate upgrade file", detail)) {
    return "Stopped: no package in /tmp/ramdisk/ (its name must begin with \"ud\").";
  }
  if (FindLogMessage(run, "Unable to parse file: ", detail)) {
    return "Rejected: the package failed verification (" + detail + nameCause +
           "); it stays in the RAM disk and nothing was unpacked.";
  }
  if (FindLogMessage(run, "Unable to extract files: ", detail)) {
    // The bare reason would tell a reader little, so the likely cause is added before any problems
    // known about the package.
    if (detail == "Invalid offset") {
      detail += ": the package holds fewer than the 5 inner files the device extracts";
    }
    return "Failed: the package verified but its inner files could not be extracted (" + detail +
           problems + ").";
  }
  if (FindLogMessage(run, "Firmware validation failed: ", detail)) {
    // The shell's own statuses for a program it could not start.
    if (detail == "exit status 126" || detail == "exit status 127") {
      detail +=
          ": could not be started: not found or not executable; for a script, its "
          "interpreter";
    }
    return "Validator refused (" + detail + problems +
           "): the package was unpacked, but the upgrade-started marker stays.";
  }
  // The upgrader logs this same line whether or not the validator agreed; only the marker's
  // absence from the final tree shows that the upgrade was accepted.
  if (FindLogMessage(run, "Successfully upgraded firmware", detail)) {
    if (run.Find(kUpgradeStartedMarker) == nullptr) {
      return "Upgrade applied: the package was unpacked into a fresh RAM disk and the validator "
             "accepted it (the upgrade-started marker is gone).";
    }
    return "Validator refused: the package was unpacked, but the validator failed, so the "
           "upgrade-started marker stays.";
  }
  if (FindLogMessage(run, "Unable to install files: ", detail)) {
    return "Failed: the inner files were extracted but the install check refused them (" + detail +
           problems + ").";
  }
  // Reached only by refusals whose text does not go on with "/tmp/ramdisk: ", as that form has
  // already returned above.
  if (FindLogMessage(run, "Unable to use the RAM disk ", detail)) {
    return "Stopped: the RAM disk was refused (" + detail + "); nothing was started.";
  }
  if (FindLogMessage(run, "Upgrade stopped: ", detail)) return "Stopped: " + detail + ".";
  return "Unexpected: none of the upgrader's closing messages was logged.";
}

// Built once, on first use, and handed out by reference. A word newly returned by OutcomeWord
// belongs here as well, or --expect would not know it.
const std::vector<std::string>& OutcomeWords() {
  static const std::vector<std::string> kWords = {
      "installed",  "refused",         "validator-failed", "extract-failed", "install-failed",
      "no-package", "ramdisk-refused", "no-space",         "stopped"};
  return kWords;
}

std::string OutcomeWord(const RunResult& run) {
  std::string detail;
  if (!run.exited) return "stopped";
  // In the order the run meets them: a later stage's message means the
  // earlier ones passed.
  if (FindLogMessage(run, "Successfully upgraded firmware", detail)) {
    // As in DescribeOutcome, the success message alone is not enough: with the marker still
    // present the validator had failed.
    return run.Find(kUpgradeStartedMarker) == nullptr ? "installed" : "validator-failed";
  }
  if (FindLogMessage(run, "Firmware validation failed: ", detail)) return "validator-failed";
  if (FindLogMessage(run, "Unable to install files: ", detail)) return "install-failed";
  if (FindLogMessage(run, "Unable to extract files: ", detail)) return "extract-failed";
  if (FindLogMessage(run, "Unable to parse file: ", detail)) return "refused";
  if (FindLogMessage(run, "Unable to locate upgrade file", detail)) return "no-package";
  // The short prefix takes in both kinds of RAM disk refusal, which DescribeOutcome words
  // differently.
  if (FindLogMessage(run, "Unable to use the RAM disk ", detail)) return "ramdisk-refused";
  if (FindLogMessage(run, "Unable to sufficiently cleanup the OS", detail)) return "no-space";
  // Also the answer for a missing watchdog feeder, for "Upgrade stopped: " and for a log with no
  // closing message at all.
  return "stopped";
}

std::string RefusalReason(const RunResult& run) {
  std::string detail;
  return FindLogMessage(run, "Unable to parse file: ", detail) ? detail : "";
}

// Judged from the log alone. A refusal is looked for first and keeps the device's words: "exit
// status 2" becomes "exit status 2 (refused)". WriteReport prints the empty answer as "did not
// run".
std::string DescribeValidator(const RunResult& run) {
  std::string detail;
  if (FindLogMessage(run, "Firmware validation failed: ", detail)) return detail + " (refused)";
  if (FindLogMessage(run, "Successfully upgraded firmware", detail)) {
    return "exit status 0 (accepted)";
  }
  return "";
}

// Sections that only one place can fill are tied to their data: the comparison of trees to
// `before`, the console to its lines. Heading texts and their order are compared literally by the
// tests.
void WriteReport(std::ostream& out, const Rehearsal& rehearsal) {
  const RunResult& run = rehearsal.run;
  out << "Rehearsal: the upgrader on " << rehearsal.where << '\n';
  for (const std::string& line : rehearsal.setup) out << "  " << line << '\n';
  if (rehearsal.before) {
    out << "  \"/\" free    " << ByteText(rehearsal.before->rootFreeBytesAfter)
        << " as measured on the device\n";
  }

  Heading(out, "System log:");
  for (const auto& record : run.syslog) {
    // Seven columns fit the longest level name, "WARNING". The width holds for one item only, but
    // std::left stays set on the stream, which is why the command list below sets std::right
    // again.
    out << "  " << std::left << std::setw(7) << PriorityName(record.priority) << " "
        << WithoutLineEnd(record.message) << '\n';
  }
  if (run.syslog.empty()) out << "  (nothing logged)\n";

  Heading(out, "Standard output of the upgrader:");
  std::size_t start = 0;
  while (start < run.standardOutput.size()) {
    const std::size_t end = run.standardOutput.find('\n', start);
    // Output that does not end in "\n" still gets its last line, and `stop + 1` then passes the
    // end and closes the loop.
    const std::size_t stop = end == std::string::npos ? run.standardOutput.size() : end;
    out << "  | " << run.standardOutput.substr(start, stop - start) << '\n';
    start = stop + 1;
  }
  if (run.standardOutput.empty()) out << "  (nothing)\n";
  if (!run.standardError.empty()) {
    Heading(out, "Standard error of the upgrader:");
    out << "  | " << WithoutLineEnd(run.standardError) << '\n';
  }

  Heading(out, "Commands it ran, in order:");
  for (std::size_t i = 0; i < run.shellCommands.size(); ++i) {
    out << "  " << std::right << std::setw(2) << i + 1 << "  " << run.shellCommands[i] << '\n';
  }
  if (run.shellCommands.empty()) out << "  (none)\n";
  for (const auto& call : run.pkillCalls)
    out << "  pkill called with: " << JoinArguments(call) << '\n';
  for (const auto& call : run.watchdogCalls) {
    out << "  watchdog called with: " << JoinArguments(call) << '\n';
  }

  const std::string validator = DescribeValidator(run);
  Heading(out, "Validator: " + (validator.empty() ? std::string("did not run") : validator));
  if (!rehearsal.console.empty()) {
    Heading(out, "The board's console during the run (its programs and kernel):");
    for (const std::string& line : rehearsal.console) out << "  | " << line << '\n';
  }

  Heading(out, "Exit status: " + ExitStory(run));
  for (const std::string& line : rehearsal.afterExit) out << "  " << line << '\n';

  // An empty record for places that cannot look at the device beforehand. It is a named local
  // because `before` refers to it until the end of the function.
  const RunResult noBefore;
  const RunResult& before = rehearsal.before ? *rehearsal.before : noBefore;
  Heading(out, "The device afterwards:");
  if (rehearsal.before) out << "  \"/\" free: " << ByteText(run.rootFreeBytesAfter) << '\n';
  out << "  " << kUpgradeStartedMarker << ": " << MarkerStory(before, run, kUpgradeStartedMarker)
      << '\n';
  out << "  " << kStartupWaitMarker << ": " << MarkerStory(before, run, kStartupWaitMarker) << '\n';
  // The mere presence of a record is the evidence, here and for the feeder; what it contains is
  // not read.
  const bool serviceManagerStopped = run.Record(kServiceManagerRecord) != nullptr;
  out << "  service-manager: "
      << (serviceManagerStopped ? "received SIGINT and stopped" : "was not stopped") << '\n';
  out << "  watchdog feeder: "
      << (run.Record(kFeederRecord) != nullptr ? "was started" : "was never started") << "; "
      << kFeederPath << " " << (run.Find(kFeederPath) != nullptr ? "still present" : "deleted")
      << '\n';
  WriteRamDisk(out, run);
  for (const KeptFile& kept : rehearsal.kept) WriteKeptFile(out, kept, run);

  // Skipped without a real `before`: compared with the empty record, each file on the device would
  // be listed as added.
  if (rehearsal.before) {
    const TreeDiff diff = DiffTrees(before.finalTree, run.finalTree);
    Heading(out, "Changes to the file tree:");
    if (diff.removed.empty() && diff.added.empty() && diff.changed.empty()) out << "  (none)\n";
    ListChanges(out, "removed", diff.removed);
    ListChanges(out, "added", diff.added);
    ListChanges(out, "changed", diff.changed);
  }

  Heading(out, "Outcome (" + OutcomeWord(run) + "): " + DescribeOutcome(run, rehearsal.causes));
  for (const std::string& finding : rehearsal.findings) out << "  " << finding << '\n';
  // Newlines alone do not flush, so this hands the whole report over before the caller goes on.
  out.flush();
}

}  // namespace qv::tools::rehearse
