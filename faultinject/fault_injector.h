// Injected faults in the file system calls of the code under test.
//
// A test binary linked with qv_faultinject has its calls of open, read,
// lseek, write, close, fsync and rename rerouted (link-time wrapping, -Wl,--wrap=...)
// through this module. While disarmed every call passes straight through.
// While armed, each call is counted and recorded, and the one fault armed,
// if any, is applied to the Nth call of its kind: the call fails with a
// chosen errno, or a read or write moves fewer bytes than asked.
//
// Arm right before the call under test and disarm right after it, so that
// only the calls of the code under test are counted (the test framework and
// the sanitizers make calls of their own). Not thread-safe: one test thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv::faultinject {

enum class Call { Open, Read, Lseek, Write, Close, Fsync, Rename };

const char* CallName(Call call);

enum class FaultKind {
  Fail,   // the call returns -1 with `errorNumber`; a failing close still releases the descriptor
  Short,  // a read or write moves at most `shortLength` bytes (0 for a read: end of file)
};

struct Fault {
  Call call = Call::Read;
  unsigned nth = 1;  // counted from 1 among the armed calls of this kind
  FaultKind kind = FaultKind::Fail;
  int errorNumber = 0;
  std::size_t shortLength = 0;
};

// One armed call as it happened.
struct CallRecord {
  Call call = Call::Read;
  unsigned nth = 0;           // its number among the calls of its kind
  int fd = -1;                // the descriptor used, or the one open returned
  std::string path;           // open and rename (its source) only
  std::size_t requested = 0;  // read and write: bytes asked for
  long result = 0;            // what the caller saw
  bool injected = false;
};

// Starts counting and recording from zero, with no fault.
void Arm();
// Starts counting and recording from zero; `fault` is applied once, when its
// call comes.
void Arm(const Fault& fault);
// Stops counting; later calls pass straight through. The trace stays.
void Disarm();

// The calls recorded since the last Arm.
const std::vector<CallRecord>& Trace();
// How many calls of `call` the trace holds.
unsigned CountOf(Call call);
// Whether the armed fault has been applied since the last Arm.
bool FaultApplied();
// Faults applied since the program started, for the summary figures.
unsigned long TotalFaultsInjected();

}  // namespace qv::faultinject
