// qv_board_test: scripts/test-board's cases, one boot each of the board
// (board_harness.h), side by side:
//   good     a good package installs, the validator runs on the board, and
//            the watchdog resets the board about 5 s after the upgrader exits
//   damaged  the package is refused, and the board resets all the same
//   control  the feeder's name is not the one the hand-off kills, so it keeps
//            feeding: no reset within 20 s
// With --bench, two more, which install a package of 28 MiB signed with the
// test key trusted-a: bench (the default static upgrader) and bench-signing
// (the signing build's). Each case prints one line with its outcome and the
// time from the upgrader's exit to the reset, on the board's clock; a bench
// case also the upgrader's run time. A bench run that passes writes every
// case's line to --figures (scripts/bench reads them).
//
// With --power-cuts N, the power-cut campaigns instead (power_cuts.h): N
// cuts of the board's demo package with the example installer, and a quarter as
// many (at least 4) with the naive installer, the negative control, side by
// side, with the check script examples/installer/check-firmware. The
// program cut is the signing build with an outcome record
// (--campaign-build, preset arm-gnueabi-board-static); the package is
// signed with trusted-a for security version 3 and the card starts with a
// stored floor of 2. Fails when a property fails with the example
// installer, or when the naive one never leaves torn firmware.
//
// Usage: qv_board_test --board-kit DIR --board-build DIR --upgrade-package
//   PATH --work DIR [--bench --signing-build DIR --keys DIR --figures FILE]
//   [--power-cuts N --campaign-build DIR --keys DIR [--jobs N]]
//   [--timeout SECONDS]
// Exits 1 when a case fails, after printing the tail of its console.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fileutil/descriptor_io.h"
#include "testsupport/program_run.h"
#include "tools/rehearse/board_harness.h"
#include "tools/rehearse/demo_package.h"
#include "tools/rehearse/power_cuts.h"

namespace qv::tools::rehearse {
namespace {

using qv::testsupport::ProgramOutput;
using qv::testsupport::RunProgram;

struct Settings {
  BoardParts parts;
  std::string signingBuild;
  std::string upgradePackage;
  std::string keys;
  std::string work;
  std::string figures;
  bool bench = false;
  unsigned timeoutSeconds = 300;
  unsigned powerCuts = 0;
  std::string campaignBuild;
  unsigned jobs = 0;
};

struct Case {
  std::string name;
  std::string package;
  std::string feeder;
  std::string upgrader = "upgrader";
  std::string result;  // the case's line(s)
  bool passed = false;
};

bool Fail(const std::string& text) {
  std::cerr << "qv_board_test: " << text << std::endl;
  return false;
}

std::string Md5Of(const std::string& path) {
  const ProgramOutput out = RunProgram("/usr/bin/md5sum", {path});
  return out.standardOutput.substr(0, 32);
}

bool Write(const std::string& path, const std::string& bytes) {
  return upgrader::utils::WriteFileBytes(path, bytes) || Fail("cannot write " + path);
}

bool Tool(const Settings& settings, const std::vector<std::string>& arguments) {
  const ProgramOutput out = RunProgram(settings.upgradePackage, arguments);
  if (out.exitStatus == 0) return true;
  return Fail("upgrade-package " + arguments[0] + " failed: " + out.standardError);
}

// The packages, made with the packaging tool, in work/packages.
bool MakePackages(const Settings& settings) {
  const std::string payload = settings.work + "/payload";
  const std::string packages = settings.work + "/packages";
  ::mkdir(payload.c_str(), 0755);
  ::mkdir(packages.c_str(), 0755);
  std::string kernel;
  for (int i = 1; i <= 20000; ++i) kernel += std::to_string(i) + "\n";
  std::string validator;
  if (!upgrader::utils::ReadFileBytes(settings.parts.Script("validator"), validator)) {
    return Fail("cannot read " + settings.parts.Script("validator"));
  }
  if (!Write(payload + "/manifest.txt", "board test package\n") ||
      !Write(payload + "/notes.txt", "made by scripts/test-board\n") ||
      !Write(payload + "/fs-validator", validator) || !Write(payload + "/kernel_image", kernel) ||
      !Write(payload + "/filesystem.db", Md5Of(payload + "/kernel_image"))) {
    return false;
  }
  const std::vector<std::string> files = {payload + "/manifest.txt", payload + "/notes.txt",
                                          payload + "/fs-validator", payload + "/kernel_image",
                                          payload + "/filesystem.db"};
  std::vector<std::string> create = {"create",         "--text-a",       "board-1.0",
                                     "--inner-text-a", "2=fs-validator", packages + "/good.pkg"};
  create.insert(create.end(), files.begin(), files.end());
  if (!Tool(settings, create)) return false;
  // One byte of the kernel image changed after packaging.
  std::string damaged;
  upgrader::utils::ReadFileBytes(packages + "/good.pkg", damaged);
  damaged[2000] = 'X';
  if (!Write(packages + "/damaged.pkg", damaged)) return false;
  if (RunProgram(settings.upgradePackage, {"verify", packages + "/damaged.pkg"}).exitStatus == 0) {
    return Fail("the damaged package still verifies");
  }
  if (!settings.bench) return true;

  // A package of 28 MiB (29,360,128 bytes before its signature block of
  // 157), which the RAM disk (30M) holds, and then its three installed
  // files, as /tmp does. The kernel image takes what the other four inner
  // files leave (the database, its digest, stays 32 bytes).
  std::size_t kernelBytes = 28u * 1024 * 1024 - 6 * 128;
  kernelBytes -= std::string("board test package\n").size() +
                 std::string("made by scripts/test-board\n").size() + validator.size() + 32;
  std::string big;
  big.reserve(kernelBytes);
  const std::string line = "board bench kernel image\n";
  while (big.size() < kernelBytes) big += line;
  big.resize(kernelBytes);
  if (!Write(payload + "/kernel_image", big) ||
      !Write(payload + "/filesystem.db", Md5Of(payload + "/kernel_image"))) {
    return false;
  }
  create = {"create",         "--text-a",       "board-bench",
            "--inner-text-a", "2=fs-validator", packages + "/bench.pkg"};
  create.insert(create.end(), files.begin(), files.end());
  if (!Tool(settings, create)) return false;
  struct stat status {};
  if (::stat((packages + "/bench.pkg").c_str(), &status) != 0 ||
      status.st_size != 28 * 1024 * 1024) {
    return Fail("the bench package is not 28 MiB");
  }
  // The tool warns of a key that others can read, as the source tree keeps
  // it. The device class is the signing preset's.
  std::string key;
  upgrader::utils::ReadFileBytes(settings.keys + "/trusted-a.pem", key);
  const std::string keyCopy = settings.work + "/trusted-a.pem";
  if (!Write(keyCopy, key) || ::chmod(keyCopy.c_str(), 0600) != 0) return false;
  return Tool(settings, {"sign", "--key", keyCopy, "--security-version", "3", "--device-class",
                         "qv-test-board", packages + "/bench.pkg"});
}

// The kernel time stamp of the first console line that starts with
// `pattern`, or a negative number.
double Stamp(const std::vector<std::string>& lines, const std::string& pattern) {
  for (const std::string& line : lines) {
    double seconds = 0;
    std::string text;
    if (KernelLine(line, seconds, text) && text.rfind(pattern, 0) == 0) return seconds;
  }
  return -1;
}

// The same for the last such line.
double StampLast(const std::vector<std::string>& lines, const std::string& pattern) {
  double last = -1;
  for (const std::string& line : lines) {
    double seconds = 0;
    std::string text;
    if (KernelLine(line, seconds, text) && text.rfind(pattern, 0) == 0) last = seconds;
  }
  return last;
}

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// The upgrader's run split by the time stamps of its progress lines
// (qv_timeline) and the validator's lines: the package check (the walk from
// the outer header to the first extraction, with a signing build's
// signature check), the extraction (to the start of the last, the 32-byte
// database's), the moves (the package's removal, the fresh RAM disk and the
// three moves, to the validator's start), the validator, and the rest of the
// run less its 1 s pause (start-up actions, space check, discovery, the
// end). Empty when a time stamp is missing.
std::string Parts(const std::vector<std::string>& lines) {
  const double running = Stamp(lines, "board: running the upgrader");
  const double exited = Stamp(lines, "board: upgrader exited with status");
  const double check = Stamp(lines, "Upgrade file size");
  const double extract = Stamp(lines, "Bytes to extract");
  const double last = StampLast(lines, "Bytes to extract");
  const double validator = Stamp(lines, "validator: started");
  const double validated = Stamp(lines, "validator: ran on");
  for (double t : {running, exited, check, extract, last, validator, validated}) {
    if (t < 0) return "";
  }
  return "package check " + Fixed(extract - check, 3) + " s, extraction " +
         Fixed(last - extract, 3) + " s, moves " + Fixed(validator - last, 3) + " s, validator " +
         Fixed(validated - validator, 3) + " s, rest " +
         Fixed((exited - running - 1) - (validated - check), 3) + " s";
}

void RunCase(const Settings& settings, Case& c) {
  const auto started = std::chrono::steady_clock::now();
  const std::string base = settings.work + "/" + c.name;
  std::string error;
  BootRequest request = BootRequestFor(settings.parts);
  request.initramfs = settings.work + "/initramfs.cpio";
  request.card = base + ".img";
  request.console = base + ".console";
  request.report = base + ".instructions";
  request.timeoutSeconds = settings.timeoutSeconds;
  const bool bench = c.name.rfind("bench", 0) == 0;
  request.arguments = "qv_package=" + c.package + " qv_feeder=" + c.feeder +
                      " qv_upgrader=" + c.upgrader + (bench ? " qv_timeline=yes" : "");
  {
    BoardCard card(base + ".root");
    const std::string packages = settings.work + "/packages/";
    bool laid =
        LayBoardRoot(settings.parts, false, card, error) &&
        card.AddHostFile("usr/sbin/upgrader", settings.parts.DefaultUpgrader(), 0755, error) &&
        card.AddHostFile("board/packages/" + c.package, packages + c.package, 0644, error);
    if (laid && bench) {
      laid = card.AddHostFile("usr/sbin/upgrader-signing",
                              settings.signingBuild + "/driver/upgrader", 0755, error);
    }
    if (!laid || !card.MakeImage(request.card, error)) {
      c.result = "board " + c.name + " FAILED: " + error + "\n";
      return;
    }
  }
  BootReport boot;
  if (!BootBoard(request, boot, error)) {
    c.result = "board " + c.name + " FAILED: " + error + "\n";
    return;
  }
  const long elapsed = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count());
  std::string console;
  upgrader::utils::ReadFileBytes(request.console, console);
  const std::vector<std::string> lines = ConsoleLines(console);
  const auto has = [&console](const std::string& text) {
    return console.find(text) != std::string::npos;
  };
  const double up = Stamp(lines, "board: up");
  const double running = Stamp(lines, "board: running the upgrader");
  const double exited = Stamp(lines, "board: upgrader exited with status");
  const double reset = Stamp(lines, "softdog: Initiating system reboot");
  std::string status;
  const std::size_t at = console.find("upgrader exited with status ");
  if (at != std::string::npos) {
    std::size_t i = at + 28;
    while (i < console.size() && console[i] >= '0' && console[i] <= '9') status += console[i++];
  }

  std::vector<std::string> problems;
  if (up < 0) problems.push_back("the start-up script never ran");
  if (exited < 0) problems.push_back("the upgrader never exited");
  if (boot.ending == BootEnd::TimedOut) {
    problems.push_back("no verdict within " + std::to_string(settings.timeoutSeconds) +
                       " s (--timeout)");
  }
  const auto expect = [&](const std::string& text) {
    if (!has(text)) problems.push_back("no \"" + text + "\" on the console");
  };
  expect("board: running the upgrader: watchdog /usr/sbin/watchdog");
  std::string outcome;
  if (c.name == "control") {
    if (reset >= 0) problems.push_back("the board was reset although the feeder kept feeding");
    expect("board: no reset 20 s after the upgrader exited");
  } else {
    expect("watchdog: /dev/watchdog armed, time-out 5 s");
    if (reset < 0) {
      problems.push_back("the watchdog never fired");
    } else if (boot.ending != BootEnd::Reset) {
      problems.push_back("the watchdog fired but the board did not reset");
    }
  }
  if (c.name == "damaged") {
    if (status != "0") problems.push_back("exit status " + status + ", expected 0");
    expect("Unable to parse file: ");
    expect("board: marker /etc/upgrade_started: present");
    expect("board: ramdisk holds: qel-wait-during-startup ud-board.pkg");
    // The RAM disk as delivered, from the board's fstab.
    expect("tmpfs /tmp/ramdisk tmpfs rw,relatime,mode=755");
    outcome = "refused";
  } else {
    if (status != "1") {
      problems.push_back("exit status " + (status.empty() ? "none" : status) + ", expected 1");
    }
    expect("validator: ran on armv6l");
    expect("Successfully upgraded firmware");
    expect("board: marker /etc/upgrade_started: absent");
    expect("tmpfs /tmp/ramdisk tmpfs rw,relatime,size=30720k,mode=755");
    expect("board: ramdisk holds: filesystem.db fs-validator kernel_image");
    expect("board: service-manager: SIGINT");
    outcome = "installed, validator ran on the board";
  }
  if (c.name == "bench-signing") {
    expect("Signature verified: key f350e9dad0bcbf93, security version 3");
  }
  if (c.name == "control") {
    expect("watchdog: open /dev/watchdog: error: Device or resource busy");
    outcome += "; the feeder kept feeding, no reset within 20 s of the exit";
  } else if (reset >= 0 && exited >= 0) {
    const double after = reset - exited;
    // The time-out is 5 s from the arming, a moment before the exit: far
    // less is not the hand-off's watchdog, far more is some other time-out
    // (the softdog's own is 60 s). The margins allow for a stalled emulator.
    if (after < 2.5 || after > 15) {
      problems.push_back("reset " + Fixed(after, 2) + " s after the exit, expected about 5 s");
    }
    outcome += "; reset " + Fixed(after, 2) + " s after the upgrader exited";
  }
  if (bench && running >= 0 && exited >= 0) {
    const std::string split = Parts(lines);
    if (split.empty()) problems.push_back("no time stamp of a part of the upgrader's run");
    outcome += "; upgrader ran " + Fixed(exited - running, 3) + " s (" + split + ")";
  }
  char name[16];
  std::snprintf(name, sizeof name, "%-8s", c.name.c_str());
  if (problems.empty()) {
    c.passed = true;
    c.result = "board " + std::string(name) + " passed: " + outcome + " (exit status " + status +
               "; boot " + Fixed(up, 2) + " s, case " + std::to_string(elapsed) + " s)\n";
  } else {
    std::string joined;
    for (const std::string& problem : problems) joined += (joined.empty() ? "" : ";") + problem;
    c.result = "board " + std::string(name) + " FAILED: " + joined + "\n---- last 40 lines of " +
               request.console + ConsoleTail(console, 40) + "\n----\n";
  }
}

bool ParseSettings(int argc, char** argv, Settings& settings) {
  const std::map<std::string, std::function<void(const std::string&)>> valued = {
      {"--board-kit", [&](const std::string& v) { settings.parts.kit = v; }},
      {"--board-build", [&](const std::string& v) { settings.parts.build = v; }},
      {"--signing-build", [&](const std::string& v) { settings.signingBuild = v; }},
      {"--upgrade-package", [&](const std::string& v) { settings.upgradePackage = v; }},
      {"--keys", [&](const std::string& v) { settings.keys = v; }},
      {"--work", [&](const std::string& v) { settings.work = v; }},
      {"--figures", [&](const std::string& v) { settings.figures = v; }},
      {"--timeout",
       [&](const std::string& v) {
         settings.timeoutSeconds = static_cast<unsigned>(std::stoul(v));
       }},
      {"--power-cuts",
       [&](const std::string& v) { settings.powerCuts = static_cast<unsigned>(std::stoul(v)); }},
      {"--campaign-build", [&](const std::string& v) { settings.campaignBuild = v; }},
      {"--jobs",
       [&](const std::string& v) { settings.jobs = static_cast<unsigned>(std::stoul(v)); }},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--bench") {
      settings.bench = true;
    } else if (valued.count(argument) != 0 && i + 1 < argc) {
      valued.at(argument)(argv[++i]);
    } else {
      return Fail("unknown or incomplete argument " + argument);
    }
  }
  if (settings.parts.kit.empty() || settings.parts.build.empty() ||
      settings.upgradePackage.empty() || settings.work.empty() ||
      (settings.bench && (settings.signingBuild.empty() || settings.keys.empty())) ||
      (settings.powerCuts > 0 && (settings.campaignBuild.empty() || settings.keys.empty()))) {
    return Fail(
        "usage: qv_board_test --board-kit DIR --board-build DIR --upgrade-package PATH --work "
        "DIR [--bench --signing-build DIR --keys DIR --figures FILE] [--power-cuts N "
        "--campaign-build DIR --keys DIR [--jobs N]] "
        "[--timeout SECONDS]");
  }
  return true;
}

// One campaign's package: the board's demo package with `installer` as
// its validator, signed with trusted-a for security version 3.
bool CampaignPackage(const Settings& settings, const std::string& installer,
                     const std::string& name, std::string& package) {
  std::string script;
  std::string error;
  if (!upgrader::utils::ReadFileBytes(settings.parts.Example(installer), script)) {
    return Fail("cannot read " + settings.parts.Example(installer));
  }
  if (!BuildBoardDemoPackage(script, package, error)) return Fail(error);
  const std::string path = settings.work + "/" + name + ".pkg";
  std::string key;
  upgrader::utils::ReadFileBytes(settings.keys + "/trusted-a.pem", key);
  const std::string keyCopy = settings.work + "/campaign-key.pem";
  if (!Write(path, package) || !Write(keyCopy, key) || ::chmod(keyCopy.c_str(), 0600) != 0 ||
      !Tool(settings, {"sign", "--key", keyCopy, "--security-version", "3", "--device-class",
                       "qv-test-board", path})) {
    return false;
  }
  return upgrader::utils::ReadFileBytes(path, package) || Fail("cannot read " + path);
}

// The power-cut campaigns, side by side: the example installer, whose every
// property must hold, and the naive one, the negative control, at which
// the campaign must find torn firmware.
int RunCampaigns(const Settings& settings) {
  struct Run {
    std::string title;
    std::string installer;
    unsigned cuts;
    CampaignSettings campaign;
    CampaignSummary summary;
    std::string report;
    std::string error;
    bool ran = false;
  };
  std::vector<Run> runs(2);
  runs[0].title = "the example installer (examples/installer/install-firmware)";
  runs[0].installer = "install-firmware";
  runs[0].cuts = settings.powerCuts;
  runs[1].title = "the naive installer, the negative control";
  runs[1].installer = "naive-install-firmware";
  runs[1].cuts = std::max(4u, settings.powerCuts / 4);
  const unsigned jobs =
      settings.jobs != 0 ? settings.jobs : std::max(1u, std::thread::hardware_concurrency());
  std::string check;
  if (!upgrader::utils::ReadFileBytes(settings.parts.Example("check-firmware"), check)) {
    return Fail("cannot read " + settings.parts.Example("check-firmware")) ? 0 : 1;
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Run& run = runs[i];
    CampaignSettings& campaign = run.campaign;
    campaign.parts = settings.parts;
    campaign.upgraderPath = settings.campaignBuild + "/driver/upgrader";
    campaign.options.timeoutSeconds = settings.timeoutSeconds;
    campaign.options.packageName = "ud-board.pkg";
    campaign.check = check;
    campaign.storedFloor = "2\n";
    campaign.cuts = run.cuts;
    // Each may use every core: the smaller one ends first.
    campaign.jobs = jobs;
    campaign.title = run.title;
    campaign.work = settings.work + "/campaign-" + run.installer;
    ::mkdir(campaign.work.c_str(), 0700);
    if (!CampaignPackage(settings, run.installer, run.installer, campaign.package)) return 1;
  }
  std::cout << "==== power cuts: " << runs[0].cuts << " with the example installer and "
            << runs[1].cuts << " with the naive one, side by side (" << jobs << " boots at once)"
            << std::endl;
  std::vector<std::thread> threads;
  for (Run& run : runs) {
    threads.emplace_back([&run] {
      std::ostringstream out;
      run.ran = RunPowerCutCampaign(run.campaign, out, run.summary, run.error);
      run.report = out.str();
    });
  }
  for (std::thread& thread : threads) thread.join();
  bool failed = false;
  for (const Run& run : runs) {
    std::cout << run.report;
    if (!run.ran) {
      std::cout << "power cuts FAILED (" << run.title << "): " << run.error << "\n";
      failed = true;
    }
  }
  if (runs[0].ran && !runs[0].summary.passed) {
    std::cout << "power cuts FAILED: a property failed with the example installer\n";
    failed = true;
  }
  // A cut during the validator leaves the attempt's started record, which
  // the next attempt counts.
  if (runs[0].ran && runs[0].summary.validatorCutsCounted == 0) {
    std::cout << "power cuts FAILED: no cut during the validator's run whose next attempt "
                 "counted it\n";
    failed = true;
  }
  if (runs[1].ran) {
    if (runs[1].summary.torn == 0) {
      std::cout << "power cuts FAILED: the campaign found no torn firmware with the naive "
                   "installer, its negative control\n";
      failed = true;
    } else {
      std::cout << "power cuts: the negative control left torn firmware at " << runs[1].summary.torn
                << " of " << runs[1].summary.cut << " cuts, as it must\n";
    }
  }
  std::cout << std::flush;
  return failed ? 1 : 0;
}

int Main(int argc, char** argv) {
  Settings settings;
  if (!ParseSettings(argc, argv, settings)) return 2;
  if (settings.powerCuts > 0) return RunCampaigns(settings);
  const auto started = std::chrono::steady_clock::now();
  std::string release;
  std::string error;
  if (!ReadBoardRelease(settings.parts, release, error)) return Fail(error) ? 0 : 1;
  if (!MakePackages(settings)) return 1;
  if (!WriteBoardInitramfs(settings.parts, settings.work + "/initramfs.cpio", error)) {
    return Fail(error) ? 0 : 1;
  }
  std::cout << "==== board cases (qemu-system-arm -M raspi0 -icount shift=3, " << release
            << "), side by side" << std::endl;
  // The hand-off kills "board/feeder", which matches no process name.
  const auto make = [](const char* name, const char* package, const char* feeder,
                       const char* upgrader) {
    Case c;
    c.name = name;
    c.package = package;
    c.feeder = feeder;
    c.upgrader = upgrader;
    return c;
  };
  std::vector<Case> cases = {make("good", "good.pkg", "/tmp/feeder", "upgrader"),
                             make("damaged", "damaged.pkg", "/tmp/feeder", "upgrader"),
                             make("control", "good.pkg", "/tmp/board/feeder", "upgrader")};
  if (settings.bench) {
    cases.push_back(make("bench", "bench.pkg", "/tmp/feeder", "upgrader"));
    cases.push_back(make("bench-signing", "bench.pkg", "/tmp/feeder", "upgrader-signing"));
  }
  std::vector<std::thread> threads;
  for (Case& c : cases) threads.emplace_back([&settings, &c] { RunCase(settings, c); });
  for (std::thread& thread : threads) thread.join();
  bool failed = false;
  std::string figures;
  for (const Case& c : cases) {
    std::cout << c.result;
    figures += c.result;
    failed = failed || !c.passed;
  }
  const long total = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count());
  const std::string last = "board test: " + std::to_string(total) + " s in all\n";
  std::cout << last << std::flush;
  // A --bench run that passed leaves its figures for scripts/bench.
  if (settings.bench && !failed && !settings.figures.empty()) {
    if (!Write(settings.figures + ".new", figures + last) ||
        ::rename((settings.figures + ".new").c_str(), settings.figures.c_str()) != 0) {
      return 1;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace qv::tools::rehearse

int main(int argc, char** argv) { return qv::tools::rehearse::Main(argc, argv); }
