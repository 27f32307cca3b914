#include "tools/rehearse/rehearsal_options.h"

#include <algorithm>
#include <functional>
#include <set>

#include "cli/command_line.h"
#include "cli/option_table.h"
#include "package/signature_block.h"
#include "tools/rehearse/rehearsal_report.h"

namespace qv::tools::rehearse {

unsigned DefaultTimeout(Place place) {
  switch (place) {
    case Place::Sandbox:
      return 60;
    case Place::Arm:
      return 120;
    case Place::Board:
      return 300;
  }
  return 60;
}

const char* RehearseHelp() {
  return R"(Usage: rehearse [OPTION]... [PACKAGE]
       rehearse --arm [OPTION]... [PACKAGE]
       rehearse --board [OPTION]... [PACKAGE]

Runs the real upgrader once on a throwaway device whose RAM disk holds
PACKAGE as /tmp/ramdisk/ud-upgrade.pkg, and tells the story of the run: which
program ran (read from its file), the system log with its priorities, the
upgrader's standard output, every command line it ran, the validator's
result, its exit status and what it means, and the device's state
afterwards. Without PACKAGE a demo package is built: a validator that checks
its two arguments exist, a small kernel image and a file-system database;
the upgrade then succeeds. On the board (--board) the demo's validator is
the example installer (examples/installer/install-firmware), which installs
the kernel image and the database into /firmware on the board's SD card.

Where it runs:
  (default)               the build's own upgrader on a sandboxed device,
                          compared before and after
  --arm                   a static ARM upgrader on the sandboxed device under
                          qemu-arm (ARM926, the device's core) showing Linux
                          2.6.35, with a check of every system call it makes
                          (default program: build/arm-gnueabi-static)
  --board                 a static ARM upgrader on the emulated ARM board
                          (qemu-system-arm, Linux 6.1, busybox, softdog), run
                          as the device's start-up runs it, through to the
                          watchdog's reset; an ARM validator is also run
                          under qemu-arm as --arm runs the upgrader
                          (default program: build/arm-gnueabi-static)

The device (sandbox and --arm):
  --free-space BYTES      free space on "/" before the run (suffix K, M or G);
                          the upgrader needs 25M. Default: plenty
  --kernel TEXT           the running kernel: a release such as
                          2.6.35.3-00108-g29117d2, or a whole "Linux version"
                          line. Default: 2.6.35.3-00227-geccd148
  --logs N                N rotated logs in each of /home/logs,
                          /var/log/messages.N.gz and /var/log/syslog.N.gz
  --log-size BYTES        size of each rotated log (default 1M)
  --leftovers             the files the cleanup removes when space is short:
                          documentation, modules of other kernels, extra
                          programs and old libraries
  --leftover-size BYTES   size of each leftover file (default 1M)
The device (everywhere):
  --no-feeder             run the upgrader without its watchdog-feeder argument
The package:
  --validator-status N    exit status of the demo package's validator (default 0)
  --package-name NAME     its name in /tmp/ramdisk/ (default ud-upgrade.pkg;
                          the upgrader looks for a name starting with "ud"
                          and cuts names longer than 17 characters)
  --corrupt OFFSET        add 1 to the package's byte at OFFSET (may be repeated)
  --public-key PUB        check the package's signature with this trusted key
                          (PEM) before the run, as "upgrade-package verify"
                          does; up to 4
  --min-security-version F  the lowest security version that check accepts
                          (with a signing build: its own minimum, from its
                          build note; a different F is warned of)
  --device-class NAME     the device class that check requires (default,
                          with --public-key: a signing build's own class,
                          from its build note)
What the device keeps (everywhere):
  --stored-security-version N
                          a stored security floor of N (0 to 4294967295) in
                          the program's floor file (its build note's; else
                          /etc/upgrade_security_version) before the run
  --stored-security-version-text TEXT
                          that file holding TEXT as given, e.g. a damaged one
                          The report shows the floor file and the outcome
                          record (when the program keeps one) before and
                          after the run.
The run:
  --upgrader PATH         the upgrader to run (default: the one built with this
                          tool; with --arm and --board the static ARM one)
  --timeout SECONDS       stop the device after this long (default 60; --arm
                          120; --board 300, the whole boot)
  --expect OUTCOME        exit with 0 when the outcome is OUTCOME, 1 when it
                          is another: installed, refused, validator-failed,
                          extract-failed, install-failed, no-package,
                          ramdisk-refused, no-space or stopped
  -h, --help              show this help
Power cuts (--board):
  --power-cuts N          a campaign: one uncut run, then N cuts across it
                          (a third over the validator's run, a third over
                          the program's own work, the rest evenly), each
                          from its own copy of the board's card, side by
                          side; every cut is
                          judged by properties of what the device keeps;
                          ends with "power cuts: N cut, R recovered, T torn,
                          L leftovers, deterministic: yes|no"
  --power-cut-at COUNT    one cut, at COUNT guest instructions from power-on
                          (a table row's "cut at": replays that cut)
  --check SCRIPT          a check script run on the board after each cut and
                          after the next attempt (exit 0: the firmware is
                          sound), e.g. examples/installer/check-firmware
  --jobs N                boots side by side (default: one per core)
The board's parts (--board, and the default program of --arm):
  --board-kit DIR         the board's parts from Debian, as scripts/board-kit
                          lays them out (default: this build's
                          QV_BOARD_KIT_DIR)
  --board-build DIR       a static ARM build folder (preset
                          arm-gnueabi-static) with the board's programs and
                          the default upgrader (default: QV_BOARD_BUILD_DIR)

PACKAGE must be a regular file. Before the run the package is checked as
"upgrade-package verify" checks what the device needs (5 inner files, the RAM
disk, a runnable validator); what falls short is shown as a warning and named
beside the device's message in the outcome.

The report's last part names the outcome, in the words of the device's
outcome record: "Outcome (installed): Upgrade applied: ...".

Needs root (the device is made of mount and PID namespaces; the board's
validator check runs in the sandbox). Exit status: 0 when the upgrade was
applied (outcome installed; on the board, the board also reset); 1 when it
was not (refused, the validator failed, no reset, ...); 2 for a usage
error; 3 when the rehearsal itself could not run (the device, the board or
the package could not be set up). With --expect OUTCOME, 0 when the outcome
was OUTCOME (installed on the board: and the board reset) and 1 otherwise.
A power-cut campaign exits 0 when every property held at every cut, 1 when
one failed, 3 when it could not run (the uncut run did not install).
)";
}

std::string KernelVersionText(const std::string& text) {
  if (text.rfind("Linux version ", 0) == 0) {
    return text.empty() || text.back() == '\n' ? text : text + "\n";
  }
  return "Linux version " + text + " (builder@host) (gcc version 4.4.4) #1 PREEMPT\n";
}

bool ParseRehearsalOptions(const std::vector<std::string>& arguments, RehearsalOptions& options,
                           std::string& problem) {
  RehearsalOptions result = options;
  std::set<std::string> given;  // the names of the options given
  using Apply =
      std::function<bool(const std::string& name, const std::string& value, std::string& error)>;
  const auto option = [&given](const std::string& name, bool takesValue, Apply apply) {
    return cli::Option{name, takesValue, 0,
                       [&given, name, apply](const std::string& value, std::string& error) {
                         given.insert(name);
                         return apply(name, value, error);
                       }};
  };
  const auto flag = [&option](const std::string& name, std::function<void()> set) {
    return option(name, false, [set](const std::string&, const std::string&, std::string&) {
      set();
      return true;
    });
  };
  const auto text = [&option](const std::string& name,
                              std::function<void(const std::string&)> set) {
    return option(name, true, [set](const std::string&, const std::string& value, std::string&) {
      set(value);
      return true;
    });
  };
  // A number no greater than `maximum`, or with `maximum` 0 a byte count.
  const auto number = [&option](const std::string& name, uint64_t maximum,
                                std::function<bool(uint64_t value, std::string & error)> set) {
    return option(name, true,
                  [maximum, set](const std::string& optionName, const std::string& value,
                                 std::string& error) {
                    uint64_t parsed = 0;
                    if (maximum == 0 ? !cli::ParseByteCount(value, parsed, error)
                                     : !cli::ParseUnsigned(value, maximum, parsed, error)) {
                      error = "--" + optionName + ": " + error;
                      return false;
                    }
                    return set(parsed, error);
                  });
  };
  constexpr uint64_t kBytes = 0;
  std::vector<cli::Option> table = {
      flag("help", [&result] { result.help = true; }),
      number("free-space", kBytes,
             [&result](uint64_t n, std::string&) {
               result.freeSpaceBytes = n;
               return true;
             }),
      text("kernel",
           [&result](const std::string& v) { result.kernelVersion = KernelVersionText(v); }),
      number("logs", 999,
             [&result](uint64_t n, std::string&) {
               result.logsPerSource = static_cast<unsigned>(n);
               return true;
             }),
      number("log-size", kBytes,
             [&result](uint64_t n, std::string&) {
               result.logSizeBytes = n;
               return true;
             }),
      flag("leftovers", [&result] { result.leftovers = true; }),
      number("leftover-size", kBytes,
             [&result](uint64_t n, std::string&) {
               result.leftoverSizeBytes = n;
               return true;
             }),
      number("validator-status", 255,
             [&result](uint64_t n, std::string&) {
               result.validatorStatus = static_cast<int>(n);
               return true;
             }),
      option("package-name", true,
             [&result](const std::string&, const std::string& value, std::string& error) {
               if (value.empty() || value.find('/') != std::string::npos || value == "." ||
                   value == "..") {
                 error = "--package-name: \"" + value + "\" is not a file name";
                 return false;
               }
               result.packageName = value;
               return true;
             }),
      number("corrupt", UINT32_MAX,
             [&result](uint64_t n, std::string&) {
               result.corruptOffsets.push_back(n);
               return true;
             }),
      flag("no-feeder", [&result] { result.withFeeder = false; }),
      text("upgrader", [&result](const std::string& v) { result.upgraderPath = v; }),
      number("timeout", 3600,
             [&result](uint64_t n, std::string& error) {
               if (n == 0) {
                 error = "--timeout: must be at least 1 second";
                 return false;
               }
               result.timeoutSeconds = static_cast<unsigned>(n);
               return true;
             }),
      flag("arm", [&result] { result.place = Place::Arm; }),
      flag("board", [&result] { result.place = Place::Board; }),
      text("board-kit", [&result](const std::string& v) { result.boardKit = v; }),
      text("board-build", [&result](const std::string& v) { result.boardBuild = v; }),
      number("power-cuts", 100000,
             [&result](uint64_t n, std::string& error) {
               if (n == 0) {
                 error = "--power-cuts: must be at least 1";
                 return false;
               }
               result.powerCuts = static_cast<unsigned>(n);
               return true;
             }),
      number("power-cut-at", UINT64_MAX,
             [&result](uint64_t n, std::string&) {
               result.powerCutAt = n;
               return true;
             }),
      text("check", [&result](const std::string& v) { result.checkScript = v; }),
      number("jobs", 256,
             [&result](uint64_t n, std::string& error) {
               if (n == 0) {
                 error = "--jobs: must be at least 1";
                 return false;
               }
               result.jobs = static_cast<unsigned>(n);
               return true;
             }),
      text("public-key", [&result](const std::string& v) { result.publicKeys.push_back(v); }),
      option("min-security-version", true,
             [&result](const std::string&, const std::string& value, std::string& error) {
               if (result.minSecurityVersion) {
                 error = "--min-security-version given twice";
                 return false;
               }
               uint64_t version = 0;
               if (!cli::ParseUnsigned(value, UINT32_MAX, version, error)) {
                 error = "--min-security-version: " + error;
                 return false;
               }
               result.minSecurityVersion = static_cast<uint32_t>(version);
               return true;
             }),
      option("expect", true,
             [&result](const std::string&, const std::string& value, std::string& error) {
               const std::vector<std::string>& words = OutcomeWords();
               if (std::find(words.begin(), words.end(), value) == words.end()) {
                 error = "--expect: \"" + value + "\" is not an outcome (";
                 for (std::size_t i = 0; i < words.size(); ++i) {
                   error += (i == 0 ? "" : ", ") + words[i];
                 }
                 error += ")";
                 return false;
               }
               result.expect = value;
               return true;
             }),
      option("device-class", true,
             [&result](const std::string&, const std::string& value, std::string& error) {
               if (result.deviceClass) {
                 error = "--device-class given twice";
                 return false;
               }
               qv::upgradeFile::DeviceClass field{};
               if (!qv::upgradeFile::MakeDeviceClass(value, field)) {
                 error = "--device-class: \"" + value +
                         "\" is not a device class: " + qv::upgradeFile::kDeviceClassRule;
                 return false;
               }
               result.deviceClass = value;
               return true;
             }),
      number("stored-security-version", UINT32_MAX,
             [&result](uint64_t n, std::string&) {
               result.storedFloorText = std::to_string(n) + "\n";
               return true;
             }),
      text("stored-security-version-text",
           [&result](const std::string& v) { result.storedFloorText = v; }),
  };
  table.front().shortName = 'h';  // -h as well as --help
  std::vector<std::string> positionals;
  if (!cli::ParseOptions(arguments, table, positionals, problem)) return false;
  if (given.count("stored-security-version") && given.count("stored-security-version-text")) {
    problem = "--stored-security-version and --stored-security-version-text: choose one";
    return false;
  }

  if (given.count("arm") && given.count("board")) {
    problem = "--arm and --board: choose one";
    return false;
  }
  if (result.place == Place::Board) {
    // The board's "/" is its initramfs and its kernel is its own.
    for (const char* name :
         {"free-space", "kernel", "logs", "log-size", "leftovers", "leftover-size"}) {
      if (given.count(name)) {
        problem = std::string("--") + name + " applies to the sandboxed device, not to --board";
        return false;
      }
    }
  }
  const bool cuts = given.count("power-cuts") || given.count("power-cut-at");
  if (given.count("power-cuts") && given.count("power-cut-at")) {
    problem = "--power-cuts and --power-cut-at: choose one";
    return false;
  }
  if (cuts && result.place != Place::Board) {
    problem = "--power-cuts and --power-cut-at need --board (the board's storage keeps)";
    return false;
  }
  for (const char* name : {"check", "jobs"}) {
    if (given.count(name) && !cuts) {
      problem = std::string("--") + name + " applies to a power-cut campaign (--power-cuts)";
      return false;
    }
  }
  if (result.minSecurityVersion && result.publicKeys.empty()) {
    problem =
        "--min-security-version needs --public-key: the version counts only once a trusted "
        "signature has verified";
    return false;
  }
  if (result.publicKeys.size() > 4) {
    problem = "at most 4 --public-key options";
    return false;
  }
  if (positionals.size() > 1) {
    problem = "expected at most one PACKAGE";
    return false;
  }
  if (!positionals.empty()) {
    result.packagePath = positionals.front();
    if (given.count("validator-status")) {
      problem = "--validator-status applies to the demo package only, not to PACKAGE";
      return false;
    }
  }
  options = std::move(result);
  return true;
}

}  // namespace qv::tools::rehearse
