// The upgrader program: one run is one firmware-upgrade attempt on the
// device. It takes the device over (markers, a pause, a flush, the service
// manager stopped, the watchdog feeder started), makes room on "/", finds
// the package in the RAM disk, verifies and unpacks it, runs its validator,
// and ends every run by handing the device to the hardware watchdog, which
// resets it.
#pragma once

namespace qv::upgrader {

// What a build keeps on the device, fixed when it is configured (main.cpp).
struct RunSettings {
  // The stored security floor (a signing build's QV_SECURITY_VERSION_FILE);
  // "": none.
  const char* securityVersionFile = "";
  // The outcome record (QV_OUTCOME_FILE); "": none.
  const char* outcomeFile = "";
  // The validator's environment holds the package's facts.
  bool validatorFacts = false;
  // A signing build: the record and the facts carry the signature's.
  bool signingBuild = false;
  // The limit on the validator's run (QV_VALIDATOR_TIMEOUT_SECONDS); 0:
  // none, the validator is run with `system` and waited for.
  unsigned validatorTimeoutSeconds = 0;
};

// The whole run, as `main` of the upgrader. `argv[1]` is the path of the
// watchdog feeder; further arguments are ignored. Returns the exit status:
// 1 when the package was verified (parsed), 0 when the run stopped before
// that (no feeder given, too little space, no package, a package that does
// not parse). No exception leaves it: one that escapes a stage (memory ran
// out) is logged as "Upgrade stopped: <what>" and the run ends in the
// hand-off all the same, with 1 if the package had been verified, else 0.
// With an outcome file, every run with a feeder writes its record right
// before the hand-off (driver/outcome_record.h).
int RunUpgrade(int argc, char** argv, const RunSettings& settings) noexcept;
// With nothing kept on the device (RunSettings()).
int RunUpgrade(int argc, char** argv) noexcept;

}  // namespace qv::upgrader
