/*
 * Runs one rehearsal of the upgrader on the emulated board and turns what the board prints into a
 * run result. RunOnBoard lays the card with LayRehearsalCard, writes its image and the initramfs,
 * boots once, then hands the console to ReadBoardConsole. Apart from how the boot ended, the
 * console is the only way results come back here: plain "board: " lines carry events, and
 * "qv-record" lines carry file contents in hex. The list of kept files ties both ends together,
 * since a file is known on the console only by its index, so both functions must get the same list
 * in the same order.
 */
#include "tools/rehearse/board_rehearsal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "device/device_layout.h"
#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "tools/rehearse/device_setup.h"
#include "tools/rehearse/initramfs.h"
#include "tools/rehearse/scratch_directory.h"

namespace qv::tools::rehearse {

namespace {

using qv::sandbox::EntryType;
using qv::sandbox::FileState;
using qv::sandbox::RunResult;
using qv::upgrader::utils::SystemErrorText;

// Strips any run of trailing "\n" and "\r", so a console line ending in "\r\n" can be compared
// whole with the expected texts.
std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

// The configured parts serve as defaults; an empty option leaves its default in place, so the kit
// and the build folder can be overridden separately.
BoardParts BoardPartsOf(const RehearsalOptions& options) {
  BoardParts parts = ConfiguredBoardParts();
  if (!options.boardKit.empty()) parts.kit = options.boardKit;
  if (!options.boardBuild.empty()) parts.build = options.boardBuild;
  return parts;
}

// Puts the run's inputs on top of the board's normal root. False with `error` set by the first
// step that fails; the card may then be partly laid.
bool LayRehearsalCard(const RehearsalOptions& options, const BoardParts& parts,
                      const std::string& upgraderPath, const std::string& package,
                      const std::vector<KeptFile>& kept, BoardCard& card, std::string& error) {
  // The order matters because parents come first: the root before usr/sbin/upgrader, and the
  // rehearsal directory before the files in it. "feeder-given" is empty, as its presence alone is
  // the message.
  if (!LayBoardRoot(parts, true, card, error) ||
      !card.AddHostFile("usr/sbin/upgrader", upgraderPath, 0755, error) ||
      !card.AddDirectory("rehearsal", 0755, error) ||
      !card.AddFile("rehearsal/package", package, 0644, error) ||
      !card.AddFile("rehearsal/package-name", options.packageName, 0644, error) ||
      !card.AddFile("rehearsal/feeder", kFeederPath, 0644, error) ||
      (options.withFeeder && !card.AddFile("rehearsal/feeder-given", "", 0644, error))) {
    return false;
  }
  // The kept files' paths, one a line, for the start-up to read back
  // ("rehearsal/kept"), and their contents before the run, with the
  // directories the card does not hold yet.
  std::string keptPaths;
  for (const KeptFile& file : kept) {
    // The path is listed even when the file has no contents before the run, so that a file the
    // upgrader creates is still looked for afterwards. Its place in this list is the N of "kept-N"
    // in ReadBoardConsole.
    keptPaths += file.path + "\n";
    if (!file.before) continue;
    // Kept paths are absolute and card paths relative, so the search starts after the leading
    // slash. For "/etc/a/b" it adds "etc", then "etc/a", and the file itself follows as "etc/a/b".
    for (std::size_t slash = file.path.find('/', 1); slash != std::string::npos;
         slash = file.path.find('/', slash + 1)) {
      if (!card.AddDirectory(file.path.substr(1, slash - 1), 0755, error)) return false;
    }
    if (!card.AddFile(file.path.substr(1), *file.before, 0644, error)) return false;
  }
  return keptPaths.empty() || card.AddFile("rehearsal/kept", keptPaths, 0644, error);
}

namespace {

// The priority of busybox syslogd's "facility.level", or -1.
int SyslogPriority(const std::string& text) {
  static const std::map<std::string, int> kFacilities = {
      {"kern", 0},      {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},
      {"syslog", 5},    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},
      {"authpriv", 10}, {"ftp", 11},    {"local0", 16}, {"local1", 17}, {"local2", 18},
      {"local3", 19},   {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23}};
  static const std::map<std::string, int> kLevels = {{"emerg", 0},  {"alert", 1}, {"crit", 2},
                                                     {"err", 3},    {"warn", 4},  {"warning", 4},
                                                     {"notice", 5}, {"info", 6},  {"debug", 7}};
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) return -1;
  const auto facility = kFacilities.find(text.substr(0, dot));
  const auto level = kLevels.find(text.substr(dot + 1));
  if (facility == kFacilities.end() || level == kLevels.end()) return -1;
  // The syslog encoding: "user.err" gives 1 * 8 + 3 = 11.
  return facility->second * 8 + level->second;
}

// Busybox syslogd's lines: "Jan  1 00:00:06 (none) user.err upgrader: text".
// Its own lines are left out.
void ReadSyslog(const std::string& log, RunResult& run) {
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    // The timestamp "Jan  1 00:00:06 " takes exactly 16 characters, so the host name starts at
    // index 16. A shorter line cannot hold a record and is passed over.
    if (line.size() < 16) continue;
    const std::size_t hostEnd = line.find(' ', 16);
    if (hostEnd == std::string::npos) continue;
    const std::size_t priorityEnd = line.find(' ', hostEnd + 1);
    if (priorityEnd == std::string::npos) continue;
    qv::sandbox::SyslogRecord record;
    record.priority = SyslogPriority(line.substr(hostEnd + 1, priorityEnd - hostEnd - 1));
    const std::string rest = line.substr(priorityEnd + 1);
    const std::size_t colon = rest.find(": ");
    // The text up to the first ": " is the identity. Without one the identity is empty and the
    // whole rest becomes the message, so no text is lost.
    record.identity = colon == std::string::npos ? "" : rest.substr(0, colon);
    record.message = (colon == std::string::npos ? rest : rest.substr(colon + 2)) + "\n";
    if (record.identity.rfind("syslogd", 0) == 0) continue;
    run.syslog.push_back(record);
  }
}

}  // namespace

// Reads the console in one pass, line by line, collecting state in local flags and hex records,
// and builds the parts that need the whole console afterwards. It appends to `result`, so the
// caller passes a fresh one. When no exit of the upgrader was seen, `afterExit` gets nothing,
// which RunOnBoard takes as a run that did not finish.
void ReadBoardConsole(const std::string& console, const std::string& feederPath, BoardRun& result,
                      const std::vector<KeptFile>& kept) {
  RunResult& run = result.run;
  std::map<std::string, std::string> records;
  std::set<std::string> keptPresent;
  bool running = false;
  bool exited = false;
  bool recordsWritten = false;
  bool noReset = false;
  double exitTime = 0;
  double resetTime = -1;
  std::size_t start = 0;
  while (start < console.size()) {
    std::size_t end = console.find('\n', start);
    if (end == std::string::npos) end = console.size();
    const std::string line = WithoutLineEnd(console.substr(start, end - start));
    start = end + 1;
    double seconds = 0;
    std::string text;
    // Only lines with a kernel timestamp count; anything else on the console is ignored.
    if (!KernelLine(line, seconds, text)) continue;
    if (text.rfind("qv-record ", 0) == 0) {
      const std::size_t nameEnd = text.find(' ', 10);
      if (nameEnd == std::string::npos) continue;
      // Long contents may come in several lines of the same name; each is appended to the record
      // in console order.
      AppendHex(text.substr(nameEnd + 1), records[text.substr(10, nameEnd - 10)]);
      continue;
    }
    // Only the first such line sets the time; -1 stands for no reset seen.
    if (text.rfind("softdog: Initiating system reboot", 0) == 0 && resetTime < 0) {
      resetTime = seconds;
      continue;
    }
    // There is no `continue` here: a feeder line is recorded and, while the upgrader runs, also
    // kept as console output below.
    if (text.rfind("feeder: ", 0) == 0) run.records.emplace_back(kFeederRecord, text);
    if (text.rfind("board: ", 0) != 0) {
      if (running && !exited) result.console.push_back(text);
      continue;
    }
    const std::string said = text.substr(7);
    int number = 0;
    char name[256] = {};
    unsigned mode = 0;
    unsigned long long size = 0;
    if (said.rfind("running the upgrader", 0) == 0) {
      running = true;
    } else if (std::sscanf(said.c_str(), "upgrader exited with status %d", &number) == 1) {
      exited = true;
      exitTime = seconds;
      // The shell gives 128 + N for a program ended by signal N.
      run.exited = number < 128;
      // Status 139, for example, becomes signal 11 with an exit status of -1, while status 1 stays
      // a plain exit.
      run.exitStatus = run.exited ? number : -1;
      run.termSignal = run.exited ? 0 : number - 128;
    } else if (said ==
               std::string("marker ") + qv::upgrader::layout::kUpgradeStartedMarker + ": present") {
      FileState marker;
      marker.path = qv::upgrader::layout::kUpgradeStartedMarker;
      marker.type = EntryType::File;
      run.finalTree.push_back(marker);
    } else if (said.rfind("ramdisk mount: ", 0) == 0) {
      char point[256] = {};
      char type[64] = {};
      char mountOptions[512] = {};
      // The first word after the prefix is skipped; the next three are the mount point, the type
      // and the options. The widths leave room for the closing null in each buffer.
      if (std::sscanf(said.c_str() + 15, "%*s %255s %63s %511s", point, type, mountOptions) == 3) {
        run.finalMounts.push_back({point, type, mountOptions});
      }
    } else if (std::sscanf(said.c_str(), "ramdisk file %o %llu %255[^\n]", &mode, &size, name) ==
               3) {
      FileState file;
      file.path = std::string("/tmp/ramdisk/") + name;
      file.type = EntryType::File;
      file.mode = mode;
      file.size = size;
      run.finalTree.push_back(file);
    } else if (said == "feeder file: present" && !feederPath.empty()) {
      FileState feeder;
      feeder.path = feederPath;
      feeder.type = EntryType::File;
      run.finalTree.push_back(feeder);
    } else if (said == "service-manager: SIGINT") {
      run.records.emplace_back(kServiceManagerRecord, "SIGINT");
    } else if (said.rfind("kept file present: ", 0) == 0) {
      keptPresent.insert(said.substr(19));
    } else if (said == "records written") {
      recordsWritten = true;
    } else if (said.rfind("no reset 20 s after", 0) == 0) {
      noReset = true;
    }
  }
  // The kept files as the board had them after the run: "kept-N" for the
  // Nth path, said present, absent when not said.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string name = "kept-" + std::to_string(i);
    // Presence is taken from its own console line rather than from the record, because an empty
    // file has no bytes to show and would otherwise look absent.
    if (!keptPresent.count(name)) continue;
    FileState file;
    file.path = kept[i].path;
    file.type = EntryType::File;
    file.contents = records[name];
    file.size = file.contents.size();
    run.finalTree.push_back(file);
  }
  // A record the board never printed reads as an empty string here, so the log, output or command
  // list is then simply empty.
  ReadSyslog(records["syslog"], run);
  run.standardOutput = records["stdout"];
  run.standardError = records["stderr"];
  const std::string& shell = records["shell"];
  std::size_t from = 0;
  while (from < shell.size()) {
    // Commands are separated by null bytes. A closing null adds no empty command, and a last
    // command without one is still kept.
    std::size_t nul = shell.find('\0', from);
    if (nul == std::string::npos) nul = shell.size();
    run.shellCommands.push_back(shell.substr(from, nul - from));
    from = nul + 1;
  }

  if (!exited) return;
  // A reset that was seen wins over the start-up's "no reset" line. With the exit at 12.00 and the
  // reset at 15.50, the text says 3.50 s.
  if (resetTime >= 0) {
    char text[96];
    std::snprintf(text, sizeof text, "Board reset %.2f s after the upgrader exited",
                  resetTime - exitTime);
    result.afterExit.push_back(text);
    result.reset = true;
  } else if (noReset) {
    result.afterExit.push_back("No reset within 20 s after the upgrader exited");
  } else {
    result.afterExit.push_back("The board was stopped before it reset (--timeout)");
  }
  if (!recordsWritten) {
    result.findings.push_back(
        "board: the board reset before it had read back all of the run's records; the log, "
        "output and commands above may be incomplete");
  }
}

// False with `error` set when the preparation fails, the emulator cannot be started or the
// upgrader's exit was never seen. In the last case `result` still holds what the console gave.
bool RunOnBoard(const RehearsalOptions& options, const std::string& upgraderPath,
                const std::string& package, const std::string& packageDescription,
                const std::vector<KeptFile>& kept, ScratchDirectory& work, BoardRun& result,
                std::string& error) {
  const BoardParts parts = BoardPartsOf(options);
  std::string release;
  if (!ReadBoardRelease(parts, release, error)) return false;
  BootRequest request = BootRequestFor(parts);
  request.initramfs = work.File("initramfs.cpio");
  request.card = work.File("card.img");
  request.console = work.File("console");
  request.report = work.File("instructions");
  work.File("card.img.log");
  {
    // The block ends the card's life before the boot: its staging directory goes away once the
    // image, which is all the emulator needs, has been written.
    BoardCard card(work.Path() + "/card");
    if (!LayRehearsalCard(options, parts, upgraderPath, package, kept, card, error) ||
        !card.MakeImage(request.card, error) ||
        !WriteBoardInitramfs(parts, request.initramfs, error)) {
      return false;
    }
  }

  // Clears anything from an earlier run, since the set-up lines and ReadBoardConsole only append.
  result = BoardRun();
  result.setup.push_back("board       qemu-system-arm -M raspi0 (ARM1176), Linux " + release +
                         ", busybox, the softdog as /dev/watchdog");
  result.setup.push_back(
      "note        the board is close to the device, not the device: an ARMv6 core with an FPU "
      "and Linux 6.1, where the device has an ARMv5TE core without one and Linux 2.6.35");
  result.setup.push_back("package     /tmp/ramdisk/" + options.packageName + ": " +
                         packageDescription);
  result.setup.push_back(
      std::string("processes   service-manager running; watchdog feeder at ") + kFeederPath +
      (options.withFeeder ? ", given to the upgrader" : ", NOT given to the upgrader"));

  request.timeoutSeconds = options.timeoutSeconds.value_or(DefaultTimeout(options.place));
  BootReport boot;
  // A time-out or a stall is not a failure here; it comes back in `boot.ending` and is sorted out
  // below.
  if (!BootBoard(request, boot, error)) return false;
  const BootEnd ending = boot.ending;
  const bool timedOut = ending == BootEnd::TimedOut;
  std::string console;
  upgrader::utils::ReadFileBytes(request.console, console);
  ReadBoardConsole(console, kFeederPath, result, kept);
  if (ending == BootEnd::Stalled) {
    // Replaces, rather than adds to, the ending ReadBoardConsole chose, which without a reset or a
    // "no reset" line would have blamed the time-out.
    result.afterExit = {
        "The board stalled: neither a reset nor its start-up's report within " +
        std::to_string(kAfterExitSeconds) +
        " s after the upgrader exited; the console's last lines:" + ConsoleTail(console)};
  }
  // A time-out counts against the run only if the upgrader had not exited; after its exit the run
  // itself is complete and `afterExit` tells the rest.
  result.run.timedOut = timedOut && result.afterExit.empty();
  if (result.afterExit.empty()) {
    error = std::string(timedOut ? "the board did not finish within its time-out (--timeout)"
                                 : "the board stopped") +
            " before the upgrader exited; the console's last lines:" + ConsoleTail(console);
    return false;
  }
  return true;
}

}  // namespace qv::tools::rehearse
