// What a reader does at fixed points of its walk and its extractions beyond
// the format's own checks. The reader calls its guard when it opens the
// package, once it is open, with every piece it reads, and at the package's
// end. A reader given no guard reads plainly: it opens the package as named
// (OpenPlainly) and adds nothing else; so does this base. A signing build's program reads with the
// signing guard (package/signing_guard.h), which the device program gets when it is linked
// (package/device_reader_guard.h); the packaging tool hashes the walk with
// the signing guard's hashing (package/hashing_guard.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "package/read_failure.h"

namespace qv::upgradeFile {

class ReaderEvents;

// Why the package is opened.
enum class PackageUse { kWalk, kExtraction };

class ReaderGuard {
 public:
  // Opens the package at `path` for reading: the descriptor, or -1 with
  // `failure` set (kOpen for the walk, kOpenForExtraction for extraction).
  virtual int OpenPackage(const std::string& path, PackageUse use, Failure& failure) {
    return OpenPlainly(path, use, failure);
  }

  // The plain open. Non-blocking: a FIFO in the package's place must not
  // block the open (and with it the whole run) until a writer comes; it
  // reads as empty.
  static int OpenPlainly(const std::string& path, PackageUse use, Failure& failure);

  // The package is open at `fd`: true to go on, false with `failure` set.
  virtual bool PackageOpened(int /*fd*/, const std::string& /*path*/, PackageUse /*use*/,
                             Failure& /*failure*/) {
    return true;
  }

  // Each piece the walk read, in file order from byte 0, without gaps. After
  // a walk that accepted the package the pieces were exactly its bytes
  // 0..N-1, N being its end; after a failed one they stop before it.
  virtual void BytesRead(const unsigned char* /*bytes*/, std::size_t /*length*/) {}

  // The walk accepted the package, which ends at `packageEnd` (N); `fd` is
  // positioned there; `events` are the reader's (see TellLine). True to
  // accept it, false with `failure` set.
  virtual bool EndReached(int /*fd*/, const std::string& /*path*/, uint32_t /*packageEnd*/,
                          ReaderEvents* /*events*/, Failure& /*failure*/) {
    return true;
  }

 protected:
  // Never destroyed through this class: the reader does not own its guard.
  ~ReaderGuard() = default;
};

}  // namespace qv::upgradeFile
