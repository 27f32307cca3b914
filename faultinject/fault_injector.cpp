/*
 * Stands between the program and seven file calls, to count them, record them and make one chosen
 * call fail or fall short. Arm clears the last run's counts and trace; each wrapper then asks
 * Begin for its number and whether the fault applies, acts, and hands the outcome to Record. While
 * disarmed, the wrappers go straight to the real functions and leave no trace. One shared State
 * holds everything without a lock, so armed calls belong on one thread at a time.
 */
#include "faultinject/fault_injector.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>

// The real functions, reached through the linker's --wrap. With 64-bit file
// offsets glibc's headers name open and lseek open64 and lseek64, so both
// spellings are wrapped.
extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buffer, size_t count);
ssize_t __real_write(int fd, const void* buffer, size_t count);
__off_t __real_lseek(int fd, __off_t offset, int whence);
__off64_t __real_lseek64(int fd, __off64_t offset, int whence);
int __real_close(int fd);
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
}

namespace qv::faultinject {

namespace {

struct State {
  bool armed = false;
  bool haveFault = false;
  // Meaningful only while haveFault is true; Arm() leaves the old value here.
  Fault fault;
  bool applied = false;
  // Indexed by the numeric value of Call, so a new enumerator needs a larger array as well as a
  // case in CallName.
  unsigned counts[7] = {0, 0, 0, 0, 0, 0, 0};
  std::vector<CallRecord> trace;
  unsigned long totalInjected = 0;
};

// Built on first use, so a wrapped call made during another file's static initialisation still
// finds a constructed State.
State& TheState() {
  static State state;
  return state;
}

// Counts an armed call and says whether the fault applies to it.
bool Begin(Call call, unsigned& nth) {
  State& state = TheState();
  // Numbering starts at 1 and is separate for each kind of call. With a fault on Read and nth 2,
  // the first read passes, the second is hit, and later ones pass because applied is then set.
  nth = ++state.counts[static_cast<int>(call)];
  if (state.haveFault && !state.applied && state.fault.call == call && state.fault.nth == nth) {
    state.applied = true;
    ++state.totalInjected;
    return true;
  }
  return false;
}

void Record(Call call, unsigned nth, int fd, const char* path, std::size_t requested, long result,
            bool injected) {
  CallRecord record;
  record.call = call;
  record.nth = nth;
  record.fd = fd;
  if (path != nullptr) record.path = path;
  record.requested = requested;
  record.result = result;
  record.injected = injected;
  // Recording must not disturb errno, which the caller reads next.
  const int savedErrno = errno;
  TheState().trace.push_back(std::move(record));
  errno = savedErrno;
}

// O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared. A plain nonzero test
// would also match a directory open, and the wrapper would then read a mode argument that was
// never passed.
bool NeedsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

template <typename RealOpen>
int WrappedOpen(RealOpen realOpen, const char* path, int flags, mode_t mode) {
  if (!TheState().armed) return realOpen(path, flags, mode);
  unsigned nth = 0;
  // An injected failure never reaches the real open, so no file is created or truncated and no
  // descriptor is used up. errno is set after Record, just before returning.
  if (Begin(Call::Open, nth)) {
    Record(Call::Open, nth, -1, path, 0, -1, true);
    errno = TheState().fault.errorNumber;
    return -1;
  }
  const int fd = realOpen(path, flags, mode);
  Record(Call::Open, nth, fd, path, 0, fd, false);
  return fd;
}

template <typename RealLseek, typename Offset>
Offset WrappedLseek(RealLseek realLseek, int fd, Offset offset, int whence) {
  if (!TheState().armed) return realLseek(fd, offset, whence);
  unsigned nth = 0;
  // On an injected failure the file offset stays where it was.
  if (Begin(Call::Lseek, nth)) {
    Record(Call::Lseek, nth, fd, nullptr, 0, -1, true);
    errno = TheState().fault.errorNumber;
    return -1;
  }
  const Offset result = realLseek(fd, offset, whence);
  Record(Call::Lseek, nth, fd, nullptr, 0, static_cast<long>(result), false);
  return result;
}

}  // namespace

const char* CallName(Call call) {
  switch (call) {
    case Call::Open:
      return "open";
    case Call::Read:
      return "read";
    case Call::Lseek:
      return "lseek";
    case Call::Write:
      return "write";
    case Call::Close:
      return "close";
    case Call::Fsync:
      return "fsync";
    case Call::Rename:
      return "rename";
  }
  return "?";
}

// Starts a fresh run with no fault, which is enough to count and trace calls. totalInjected is
// kept, as it adds up over all runs.
void Arm() {
  State& state = TheState();
  state.haveFault = false;
  state.applied = false;
  for (unsigned& count : state.counts) count = 0;
  state.trace.clear();
  state.armed = true;
}

void Arm(const Fault& fault) {
  // Must come first: it clears haveFault, so calling it after the assignments would drop the
  // fault.
  Arm();
  TheState().fault = fault;
  TheState().haveFault = true;
}

// Counts, trace and applied stay readable until the next Arm.
void Disarm() { TheState().armed = false; }

// Refers to the live vector: a further armed call appends to it and the next Arm empties it, so
// copy what must outlast them.
const std::vector<CallRecord>& Trace() { return TheState().trace; }

unsigned CountOf(Call call) { return TheState().counts[static_cast<int>(call)]; }

// False after a run means the program never made the call the fault was waiting for.
bool FaultApplied() { return TheState().applied; }

unsigned long TotalFaultsInjected() { return TheState().totalInjected; }

}  // namespace qv::faultinject

using qv::faultinject::Call;
using qv::faultinject::FaultKind;
using qv::faultinject::TheState;

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  // The mode may be fetched only when the flags say the caller passed one; otherwise it stays 0.
  if (qv::faultinject::NeedsMode(flags)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
  }
  return qv::faultinject::WrappedOpen(
      [](const char* p, int f, mode_t m) { return __real_open(p, f, m); }, path, flags, mode);
}

int __wrap_open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (qv::faultinject::NeedsMode(flags)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
  }
  return qv::faultinject::WrappedOpen(
      [](const char* p, int f, mode_t m) { return __real_open64(p, f, m); }, path, flags, mode);
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  if (!TheState().armed) return __real_read(fd, buffer, count);
  unsigned nth = 0;
  const bool inject = qv::faultinject::Begin(Call::Read, nth);
  ssize_t result;
  if (inject && TheState().fault.kind == FaultKind::Fail) {
    // Set before Record, which restores errno after appending to the trace.
    errno = TheState().fault.errorNumber;
    result = -1;
  } else if (inject) {
    // Capped at count so that the buffer is never overrun. With count 4096 and shortLength 10, at
    // most 10 bytes are read and the next read continues after them; the trace still shows 4096 as
    // requested.
    const size_t allowed =
        count < TheState().fault.shortLength ? count : TheState().fault.shortLength;
    // A short length of 0 looks like end of file to the caller, without touching the descriptor.
    result = allowed == 0 ? 0 : __real_read(fd, buffer, allowed);
  } else {
    result = __real_read(fd, buffer, count);
  }
  qv::faultinject::Record(Call::Read, nth, fd, nullptr, count, static_cast<long>(result), inject);
  return result;
}

ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
  if (!TheState().armed) return __real_write(fd, buffer, count);
  unsigned nth = 0;
  const bool inject = qv::faultinject::Begin(Call::Write, nth);
  ssize_t result;
  if (inject && TheState().fault.kind == FaultKind::Fail) {
    errno = TheState().fault.errorNumber;
    result = -1;
  } else if (inject) {
    // The shortened part is really written, so the file holds a true partial write. Unlike in
    // read, a length of 0 still goes to the real function.
    const size_t allowed =
        count < TheState().fault.shortLength ? count : TheState().fault.shortLength;
    result = __real_write(fd, buffer, allowed);
  } else {
    result = __real_write(fd, buffer, count);
  }
  qv::faultinject::Record(Call::Write, nth, fd, nullptr, count, static_cast<long>(result), inject);
  return result;
}

__off_t __wrap_lseek(int fd, __off_t offset, int whence) {
  return qv::faultinject::WrappedLseek<decltype(&__real_lseek), __off_t>(&__real_lseek, fd, offset,
                                                                         whence);
}

__off64_t __wrap_lseek64(int fd, __off64_t offset, int whence) {
  return qv::faultinject::WrappedLseek<decltype(&__real_lseek64), __off64_t>(&__real_lseek64, fd,
                                                                             offset, whence);
}

int __wrap_close(int fd) {
  if (!TheState().armed) return __real_close(fd);
  unsigned nth = 0;
  const bool inject = qv::faultinject::Begin(Call::Close, nth);
  // Linux releases the descriptor even when close reports an error, so an
  // injected failure closes for real and then reports the error.
  int result = __real_close(fd);
  // The fault's kind is not consulted here, nor in open, lseek, fsync and rename: for these, an
  // applied fault is always a failure.
  if (inject) {
    errno = TheState().fault.errorNumber;
    result = -1;
  }
  qv::faultinject::Record(Call::Close, nth, fd, nullptr, 0, result, inject);
  return result;
}

// fsync and rename fail without doing anything when the fault applies.
int __wrap_fsync(int fd) {
  if (!TheState().armed) return __real_fsync(fd);
  unsigned nth = 0;
  const bool inject = qv::faultinject::Begin(Call::Fsync, nth);
  int result;
  if (inject) {
    errno = TheState().fault.errorNumber;
    result = -1;
  } else {
    result = __real_fsync(fd);
  }
  qv::faultinject::Record(Call::Fsync, nth, fd, nullptr, 0, result, inject);
  return result;
}

int __wrap_rename(const char* from, const char* to) {
  if (!TheState().armed) return __real_rename(from, to);
  unsigned nth = 0;
  const bool inject = qv::faultinject::Begin(Call::Rename, nth);
  int result;
  if (inject) {
    errno = TheState().fault.errorNumber;
    result = -1;
  } else {
    result = __real_rename(from, to);
  }
  // Only the source name goes into the trace; with no descriptor involved, fd is -1.
  qv::faultinject::Record(Call::Rename, nth, -1, from, 0, result, inject);
  return result;
}

}  // extern "C"
