// The upgrader program: one run is one firmware-upgrade attempt on the
// device. It takes the device over (markers, a pause, a flush, the service
// manager stopped, the watchdog feeder started), makes room on "/", finds
// the package in the RAM disk, verifies and unpacks it, runs its validator,
// and ends every run by handing the device to the hardware watchdog, which
// resets it.
#pragma once

namespace qv::upgrader {

// The whole run, as `main` of the upgrader. `argv[1]` is the path of the
// watchdog feeder; further arguments are ignored. Returns the exit status:
// 1 when the package was verified (parsed), 0 when the run stopped before
// that (no feeder given, too little space, no package, a package that does
// not parse). No exception leaves it: one that escapes a stage (memory ran
// out) is logged as "Upgrade stopped: <what>" and the run ends in the
// hand-off all the same, with 1 if the package had been verified, else 0.
int RunUpgrade(int argc, char** argv) noexcept;

}  // namespace qv::upgrader
