/*
 * Turns the arguments of the rehearse command into a RehearsalOptions and supplies the command's
 * help text and per-place time-outs. ParseRehearsalOptions works on a copy of the caller's
 * options: it builds a table of options whose actions write straight into that copy through
 * references, then checks which options may stand together, then checks the PACKAGE argument. The
 * copy replaces the caller's options when all three steps pass, so a usage error leaves them as
 * they were. Because the table's actions hold references, the copy has to outlive the table.
 * Whether the package, keys and programs exist is not looked at here; PrepareRehearsal does that
 * later.
 */
#include "tools/rehearse/rehearsal_options.h"

#include <algorithm>
#include <functional>
#include <set>

#include "cli/command_line.h"
#include "cli/option_table.h"
#include "package/signature_block.h"
#include "tools/rehearse/rehearsal_report.h"

namespace qv::tools::rehearse {

// Gives seconds. It applies when timeoutSeconds is unset, and the help repeats the three numbers
// by hand under --timeout, so both places change together.
unsigned DefaultTimeout(Place place) {
  switch (place) {
    case Place::Sandbox:
      return 60;
    case Place::Arm:
      return 120;
    case Place::Board:
      return 300;
  }
  // Reached when the value is none of the three enumerators. The switch has no default label, so a
  // compiler that warns about unhandled enumerators can point here when a Place is added.
  return 60;
}

// Returns a string literal, so the pointer stays valid for the whole run and the caller must not
// free it. The defaults in the text are written by hand and follow RehearsalOptions and
// DefaultTimeout.
const char* RehearseHelp() {
  // The raw literal ends at the first closing parenthesis directly followed by a double quote, so
  // the help text must not contain that pair of characters.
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
  // Searching backwards from position 0 can match at the very start and nowhere else, which makes
  // this a test for the prefix. The trailing space counts: "Linux version" alone is taken for a
  // release.
  if (text.rfind("Linux version ", 0) == 0) {
    // A whole line keeps its text and gains a newline just when it lacks one, so passing a result
    // of this function through it again changes nothing.
    return text.empty() || text.back() == '\n' ? text : text + "\n";
  }
  // The release "2.6.35" becomes "Linux version 2.6.35 (builder@host) (gcc version 4.4.4) #1
  // PREEMPT" and a newline.
  return "Linux version " + text + " (builder@host) (gcc version 4.4.4) #1 PREEMPT\n";
}

namespace {

// A flag whose action is `set`.
cli::Option FlagCalling(const std::string& name, std::function<void()> set) {
  // The callable is moved into the action because the Option outlives this call. What `set` itself
  // captures by reference must live as long as the Option does.
  return {name, false, 0, [set = std::move(set)](const std::string&, std::string&) {
            set();
            return true;
          }};
}

// An option whose value `set` takes as it is.
cli::Option TextCalling(const std::string& name, std::function<void(const std::string&)> set) {
  // The action cannot refuse a value, so an option that needs a check has to bring its own action,
  // as --package-name does.
  return {name, true, 0, [set = std::move(set)](const std::string& value, std::string&) {
            set(value);
            return true;
          }};
}

// Stores a count that must not be 0, refusing 0 with `refusal`.
template <typename T>
cli::NumberAction StoreNonZero(T& target, const char* refusal) {
  // The target is held by reference and the refusal as a bare pointer, so both must outlive the
  // action; the callers pass fields of the result and string literals.
  return [&target, refusal](uint64_t value, std::string& error) {
    // Refusing before StoreIn runs leaves the target as it was. For powerCuts and jobs this keeps
    // 0 free to mean that the option was not given.
    if (value == 0) {
      error = refusal;
      return false;
    }
    return cli::StoreIn(target)(value, error);
  };
}

// The sandboxed device's options (and help, first in the table).
std::vector<cli::Option> DeviceOptions(RehearsalOptions& result) {
  // The kernel text is expanded while parsing, so kernelVersion holds the full version line
  // whichever form was typed. Help merely sets a flag here; nothing in the parsing prints the
  // text.
  return {
      cli::Flag("help", result.help, 'h'),
      cli::ByteCount("free-space", cli::StoreIn(result.freeSpaceBytes)),
      TextCalling("kernel",
                  [&result](const std::string& v) { result.kernelVersion = KernelVersionText(v); }),
      cli::Number("logs", 999, cli::StoreIn(result.logsPerSource)),
      cli::ByteCount("log-size", cli::StoreIn(result.logSizeBytes)),
      cli::Flag("leftovers", result.leftovers),
      cli::ByteCount("leftover-size", cli::StoreIn(result.leftoverSizeBytes)),
  };
}

// The name is placed inside /tmp/ramdisk/, so a slash, "." or ".." would point at something other
// than a file directly in it. "..x" passes. Names the upgrader would overlook or cut are accepted
// too, and PrepareRehearsal warns of them.
bool IsFileName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The demo package's options and the package's damage.
std::vector<cli::Option> PackageOptions(RehearsalOptions& result) {
  // 255 is the largest exit status a process can hand to its parent through the usual 8 bits.
  return {
      cli::Number("validator-status", 255, cli::StoreIn(result.validatorStatus)),
      {"package-name", true, 0,
       [&result](const std::string& value, std::string& error) {
         if (!IsFileName(value)) {
           error = "--package-name: \"" + value + "\" is not a file name";
           return false;
         }
         result.packageName = value;
         return true;
       }},
      cli::Number("corrupt", UINT32_MAX,
                  [&result](uint64_t offset, std::string&) {
                    // Offsets are kept in the order given, duplicates included. PreparePackage
                    // adds 1 for each entry, so the same offset twice raises that byte by 2. It
                    // also compares them with the package's size, which is not known yet here.
                    result.corruptOffsets.push_back(offset);
                    return true;
                  }),
  };
}

// Where and how the upgrader runs.
std::vector<cli::Option> RunOptions(RehearsalOptions& result) {
  // --arm and --board write the same field, so the later one would win; RehearsalRelations refuses
  // the pair instead. The time-out is capped at 3600 seconds, one hour.
  return {
      FlagCalling("no-feeder", [&result] { result.withFeeder = false; }),
      cli::Text("upgrader", result.upgraderPath),
      cli::Number("timeout", 3600,
                  StoreNonZero(result.timeoutSeconds, "--timeout: must be at least 1 second")),
      FlagCalling("arm", [&result] { result.place = Place::Arm; }),
      FlagCalling("board", [&result] { result.place = Place::Board; }),
      cli::Text("board-kit", result.boardKit),
      cli::Text("board-build", result.boardBuild),
  };
}

std::vector<cli::Option> PowerCutOptions(RehearsalOptions& result) {
  // powerCutAt is an optional, so a count of 0 can be told from no option and is accepted.
  // powerCuts and jobs are plain numbers whose 0 means not given, hence their refusal of 0.
  return {
      cli::Number("power-cuts", 100000,
                  StoreNonZero(result.powerCuts, "--power-cuts: must be at least 1")),
      cli::Number("power-cut-at", UINT64_MAX, cli::StoreIn(result.powerCutAt)),
      cli::Text("check", result.checkScript),
      cli::Number("jobs", 256, StoreNonZero(result.jobs, "--jobs: must be at least 1")),
  };
}

// "OUTCOME" is not an outcome (installed, refused, ...).
std::string NotAnOutcome(const std::string& value) {
  const std::vector<std::string>& words = OutcomeWords();
  std::string text = "--expect: \"" + value + "\" is not an outcome (";
  // The separator goes before each word but the first, so two words a and b give "a, b" with no
  // trailing comma.
  for (std::size_t i = 0; i < words.size(); ++i) text += (i == 0 ? "" : ", ") + words[i];
  return text + ")";
}

// What the run checks (the package's signature, the outcome) and what the
// device keeps before it.
std::vector<cli::Option> CheckAndFloorOptions(RehearsalOptions& result) {
  // The number of --public-key options is not limited here; CheckPackageArguments counts them once
  // parsing is done.
  return {
      cli::Repeated("public-key", result.publicKeys),
      cli::Once(
          cli::Number("min-security-version", UINT32_MAX, cli::StoreIn(result.minSecurityVersion))),
      {"expect", true, 0,
       [&result](const std::string& value, std::string& error) {
         // One reference serves both ends of the search, so the two iterators belong to the same
         // vector.
         const std::vector<std::string>& words = OutcomeWords();
         // The comparison is exact, so "Installed" is refused where "installed" is accepted.
         if (std::find(words.begin(), words.end(), value) == words.end()) {
           error = NotAnOutcome(value);
           return false;
         }
         result.expect = value;
         return true;
       }},
      cli::Once("device-class",
                [&result](const std::string& value, std::string& error) {
                  // The built field is thrown away: it serves to test the name early, as a usage
                  // error. The text is what is kept, and PrepareRehearsal builds the field again
                  // from it.
                  qv::upgradeFile::DeviceClass field{};
                  if (!qv::upgradeFile::MakeDeviceClass(value, field)) {
                    error = "--device-class: \"" + value +
                            "\" is not a device class: " + qv::upgradeFile::kDeviceClassRule;
                    return false;
                  }
                  result.deviceClass = value;
                  return true;
                }),
      cli::Number("stored-security-version", UINT32_MAX,
                  [&result](uint64_t floor, std::string&) {
                    // Writing the parsed number back gives plain digits and one newline, so 5
                    // becomes "5\n". StoredFloorOnDevice counts exactly this form as a usable
                    // floor. The text option fills the same field unchecked, which is how a
                    // damaged file is set up.
                    result.storedFloorText = std::to_string(floor) + "\n";
                    return true;
                  }),
      TextCalling("stored-security-version-text",
                  [&result](const std::string& v) { result.storedFloorText = v; }),
  };
}

// Every option, in the order of the help's first draft (which the
// suggestions for a misspelt one follow when two are as near).
std::vector<cli::Option> RehearsalOptionTable(RehearsalOptions& result) {
  // Every action in the table writes into `result`, so the table must not be used after `result`
  // is gone or moved elsewhere.
  std::vector<cli::Option> table;
  // The braced list holds function pointers, so a new group needs the same signature as the
  // others. Its place in the list sets its place in the table.
  for (const auto& part :
       {DeviceOptions, PackageOptions, RunOptions, PowerCutOptions, CheckAndFloorOptions}) {
    // The vector returned by the group lives until the loop ends, so its options can be moved out
    // rather than copied.
    for (cli::Option& option : part(result)) table.push_back(std::move(option));
  }
  return table;
}

// The options that go together, or not, checked in this order.
std::vector<cli::OptionRelation> RehearsalRelations() {
  // The names must match those in the option table. With several conflicts at once, the order here
  // decides which message the user sees.
  std::vector<cli::OptionRelation> relations = {
      cli::Excludes("stored-security-version", "stored-security-version-text"),
      cli::Excludes("arm", "board"),
  };
  // The board's "/" is its initramfs and its kernel is its own.
  for (const char* name :
       {"free-space", "kernel", "logs", "log-size", "leftovers", "leftover-size"}) {
    // The message is built for each name, so it shows the option the user typed.
    relations.push_back(cli::Excludes(
        name, "board",
        std::string("--") + name + " applies to the sandboxed device, not to --board"));
  }
  relations.push_back(cli::Excludes("power-cuts", "power-cut-at"));
  // Both options share one message, since the reason is the same for either.
  for (const char* name : {"power-cuts", "power-cut-at"}) {
    relations.push_back(
        cli::Requires(name, {"board"},
                      "--power-cuts and --power-cut-at need --board (the board's storage keeps)"));
  }
  // One of the two listed options is enough; they exclude each other, so needing both would make
  // --check and --jobs unusable. --board follows indirectly, because either cut option requires
  // it.
  for (const char* name : {"check", "jobs"}) {
    relations.push_back(cli::Requires(
        name, {"power-cuts", "power-cut-at"},
        std::string("--") + name + " applies to a power-cut campaign (--power-cuts)"));
  }
  // --device-class has no such rule: given without keys it is accepted, and PrepareRehearsal still
  // runs the signature check for it.
  relations.push_back(
      cli::Requires("min-security-version", {"public-key"},
                    cli::NeedsText("min-security-version", "public-key") +
                        ": the version counts only once a trusted signature has verified"));
  return relations;
}

// What the options say of the one PACKAGE, or of none.
bool CheckPackageArguments(const cli::ParsedOptions& parsed, RehearsalOptions& result,
                           std::string& problem) {
  if (result.publicKeys.size() > 4) {
    problem = "at most 4 --public-key options";
    return false;
  }
  if (parsed.positionals.size() > 1) {
    problem = "expected at most one PACKAGE";
    return false;
  }
  // Without a PACKAGE, packagePath keeps its value; by default that is empty, which makes
  // PreparePackage build the demo package.
  if (parsed.positionals.empty()) return true;
  result.packagePath = parsed.positionals.front();
  // This asks whether the option was given, not what it says, so --validator-status 0 is refused
  // beside a PACKAGE as well.
  if (parsed.given.count("validator-status")) {
    problem = "--validator-status applies to the demo package only, not to PACKAGE";
    return false;
  }
  return true;
}

}  // namespace

bool ParseRehearsalOptions(const std::vector<std::string>& arguments, RehearsalOptions& options,
                           std::string& problem) {
  // Starting from the caller's values means that an option not given keeps what the caller set.
  RehearsalOptions result = options;
  cli::ParsedOptions parsed;
  // The order matters: parsing fills both `result` and `parsed`, which the two later checks read.
  // Evaluation stops at the first failure, so `problem` describes that one. The option table is a
  // temporary that is gone before `result` is moved below.
  if (!cli::ParseOptions(arguments, RehearsalOptionTable(result), parsed, problem) ||
      !cli::CheckRelations(RehearsalRelations(), parsed.given, problem) ||
      !CheckPackageArguments(parsed, result, problem)) {
    return false;
  }
  options = std::move(result);
  return true;
}

}  // namespace qv::tools::rehearse
