// The reader of one upgrade package.
//
// ParseFile streams the package from its first byte to its end, accepts the
// outer header and then every inner file in turn, testing each against its
// MD5 digest as its payload is read, and records where each accepted payload
// lies. ExtractFile then copies single inner files out by position. Progress
// lines go to the reader's events (standard output unless told otherwise);
// the kind and the text of the last failure are kept. What a signing build
// adds is its guard's (package/reader_guard.h). No file is held open between
// calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "md5/md5.h"
#include "package/inner_file.h"
#include "package/read_failure.h"
#include "package/reader_events.h"
#include "package/reader_guard.h"
#include "package/upgrade_file_information.h"

namespace qv::upgradeFile {

class UpgradeFile {
 public:
  UpgradeFile();
  explicit UpgradeFile(const std::string& path);
  ~UpgradeFile();

  UpgradeFile(const UpgradeFile&) = delete;
  UpgradeFile& operator=(const UpgradeFile&) = delete;

  // Reads and verifies the whole package. A non-empty `packagePath` replaces
  // the stored path first; an empty one keeps it. True when the whole package
  // was accepted (Valid() is then true). On failure ErrorMessage() holds the
  // reason and the inner files accepted before it stay listed. Entries are
  // appended to those of earlier calls, never replaced. Running out of
  // memory for the records is a failure too: every record is then released
  // (Valid() becomes false) and ErrorMessage() is "Out of memory after N
  // inner files", N counting those this call had accepted.
  // The guard may refuse the package too (a signing build's takes it over
  // and checks its signature block after the walk).
  bool ParseFile(const std::string& packagePath);
  bool ParseFile();

  // The guard and the events of the next calls; null, as at first, reads
  // plainly and writes the progress lines to standard output. Not owned:
  // each must outlive the calls that use it.
  void SetGuard(ReaderGuard* readerGuard) { guard = readerGuard; }
  void SetEvents(ReaderEvents* readerEvents) { events = readerEvents; }

  // The size of the pieces in which the next calls read payloads (and
  // ExtractFile writes them): the device's 1,024 bytes unless set otherwise.
  // The device's pieces use a buffer on the stack; any other size, one on
  // the heap, made here (the packaging tool reads in 64 KiB pieces). False,
  // with the size unchanged, for a size below kMinPieceSize or above
  // kMaxPieceSize, or when the buffer cannot be had.
  static constexpr std::size_t kMinPieceSize = 128;  // the headers are read into it
  static constexpr std::size_t kMaxPieceSize = std::size_t{16} << 20;
  bool SetPieceSize(std::size_t size);
  std::size_t PieceSize() const { return pieceSize; }

  // Copies the payload of inner file `index` (position in file order) to
  // `destinationPath`. Whatever is there is removed first (a directory with
  // all in it) and a new file is made, mode 0755 less the creation mask
  // (package/extraction_destination.h). True when the destination holds the
  // whole payload. On failure ErrorMessage() holds the reason; a write that
  // failed removes the partial destination, while a package that ends early
  // leaves what was copied. The guard may refuse the package (a signing
  // build's when it is no longer the file ParseFile verified).
  bool ExtractFile(unsigned index, const std::string& destinationPath);

  bool Valid() const { return valid; }
  const std::string& ErrorMessage() const { return errorMessage; }
  // The kind of the last failure, kNone before any.
  FailureKind LastFailure() const { return failureKind; }

  // Read access to what ParseFile recorded.
  const std::string& Path() const { return path; }
  const UpgradeFileInformation& Information() const { return information; }
  const std::vector<uint32_t>& PayloadOffsets() const { return payloadOffsets; }
  std::size_t InnerFileCount() const { return innerFiles.size(); }
  // `position` must be less than InnerFileCount().
  const InnerFile& InnerFileAt(std::size_t position) const { return *innerFiles[position]; }

  // The MD5 of the headers the last walk accepted, 128 bytes each in file
  // order: the outer header and the header of each accepted inner file
  // (whose digest covers its payload), also when the walk failed later.
  // False, `digest` unwritten, when it accepted none.
  bool HeadersDigest(unsigned char digest[16]) const;

 private:
  // ParseFile but for running out of memory; counts the inner files it
  // accepts in `accepted`.
  bool ReadAndVerify(const std::string& packagePath, uint32_t& accepted);
  // Records `failure` as the last one; returns false.
  bool Fail(const Failure& failure);
  // A failure of `kind`; with `subject`, a failed call on that path, with
  // the errno the call left.
  bool Fail(FailureKind kind, const std::string* subject = nullptr);
  // The buffer of the pieces: `deviceBuffer` (of format::kWorkBufferSize
  // bytes) for the device's size, else the one SetPieceSize made.
  unsigned char* PieceBuffer(unsigned char* deviceBuffer) {
    return largePieces != nullptr ? largePieces : deviceBuffer;
  }

  std::string path;
  UpgradeFileInformation information;
  std::vector<uint32_t> payloadOffsets;
  std::vector<std::unique_ptr<InnerFile>> innerFiles;
  bool valid = false;
  std::string errorMessage;
  FailureKind failureKind = FailureKind::kNone;
  ReaderGuard* guard = nullptr;
  ReaderEvents* events = nullptr;
  md5_state headersState{};
  uint32_t headersAccepted = 0;
  std::size_t pieceSize;
  std::vector<unsigned char> largeBuffer;  // empty for the device's size
  unsigned char* largePieces = nullptr;    // largeBuffer's bytes, or none
};

}  // namespace qv::upgradeFile
