// What a rehearsal sets up: the options of the rehearse command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::tools::rehearse {

// Where the upgrader runs.
enum class Place {
  Sandbox,  // the build's own program on the sandboxed device
  Arm,      // a static ARM program on the sandboxed device, under qemu-arm
  Board,    // a static ARM program on the emulated ARM board
};

struct RehearsalOptions {
  Place place = Place::Sandbox;
  std::string packagePath;                     // empty: build the demo package
  std::string packageName = "ud-upgrade.pkg";  // its name in /tmp/ramdisk/
  std::optional<uint64_t> freeSpaceBytes;      // on "/"; unset: plenty
  std::optional<std::string> kernelVersion;    // the whole "/proc/version" text
  unsigned logsPerSource = 0;
  uint64_t logSizeBytes = 1 << 20;
  bool leftovers = false;
  uint64_t leftoverSizeBytes = 1 << 20;
  int validatorStatus = 0;  // the demo package's validator
  std::vector<uint64_t> corruptOffsets;
  bool withFeeder = true;
  std::string upgraderPath;                // empty: the place's default program
  std::optional<unsigned> timeoutSeconds;  // unset: the place's default
  // The package's signature checked as "upgrade-package verify" does.
  std::vector<std::string> publicKeys;
  std::optional<uint32_t> minSecurityVersion;
  // The class it must be for; unset: a signing build's own class, when the
  // package's signature is checked.
  std::optional<std::string> deviceClass;
  // Where the board's parts are (--board, --arm's default program); empty:
  // what the build was configured with.
  std::string boardKit;
  std::string boardBuild;
  // The power-cut campaign (--board): cut points across the run, or one.
  unsigned powerCuts = 0;
  std::optional<uint64_t> powerCutAt;
  std::string checkScript;  // run on the board after each cut; empty: none
  unsigned jobs = 0;        // boots side by side; 0: one per core
  // The stored security floor's file as the device holds it before the run
  // (--stored-security-version N: "N\n"; --stored-security-version-text:
  // as given); unset: none.
  std::optional<std::string> storedFloorText;
  // --expect: the outcome word that makes the exit status 0.
  std::optional<std::string> expect;
  bool help = false;
};

// A file the upgrader keeps on the device (its stored security floor, its
// outcome record), as the rehearsal places it before the run and shows it
// before and after.
struct KeptFile {
  std::string what;                   // "stored floor", "outcome record"
  std::string path;                   // on the device
  std::optional<std::string> before;  // its bytes before the run; unset: absent
  bool record = false;                // shown line by line
};

// The default time-out of a place, in seconds.
unsigned DefaultTimeout(Place place);

// The help text of the rehearse command.
const char* RehearseHelp();

// Parses the arguments after the program's name. True with `options` set;
// false with `error` set (a usage error).
bool ParseRehearsalOptions(const std::vector<std::string>& arguments, RehearsalOptions& options,
                           std::string& error);

// The "/proc/version" text for --kernel: TEXT itself when it is a whole
// "Linux version ..." line, otherwise such a line around the release TEXT.
std::string KernelVersionText(const std::string& text);

}  // namespace qv::tools::rehearse
