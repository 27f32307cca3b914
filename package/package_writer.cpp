/*
 * Builds a package as an outer header followed by inner files, each a header plus payload, and
 * delivers it to a string or a file. PackageBuilder does the work for both forms: Prepare() checks
 * the inputs, measures the payloads and finishes the outer header, and Emit() then streams
 * everything into a PackageSink. Emit() relies on the sizes and text widths that Prepare()
 * accepted, so the order is fixed. An inner header goes out before its digest is known, and the
 * digest is written over it once the payload has passed. For files, the sink writes to a temporary
 * name that is renamed at the end.
 */
#include "package/package_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "md5/md5.h"
#include "package/package_format.h"

namespace qv::upgradeFile {

namespace {

using upgrader::utils::ReadOnce;
using upgrader::utils::SystemErrorText;
using upgrader::utils::UniqueFd;
using upgrader::utils::WriteAll;
using upgrader::utils::WriteAllAt;

// Payloads are read and written in pieces of this size. The writer runs on
// the producer's build machine, not the device: large pieces save system
// calls, and the bytes written are the same whatever the size.
constexpr std::size_t kWritePieceSize = 64 * 1024;

// Where the package bytes go: appended in order, with digests patched in
// once their payload has been streamed.
class PackageSink {
 public:
  virtual ~PackageSink() = default;
  virtual bool Append(const unsigned char* bytes, std::size_t size) = 0;
  // Replaces bytes that were appended earlier; `offset` counts from the start of the package. It
  // must not move the place where the next Append lands, because Emit() goes on appending the next
  // inner header right after patching a digest.
  virtual bool Overwrite(uint64_t offset, const unsigned char* bytes, std::size_t size) = 0;
};

// Keeps a reference to the target string, which must outlive the sink.
class StringSink : public PackageSink {
 public:
  explicit StringSink(std::string& target) : bytes_(target) {}
  bool Append(const unsigned char* bytes, std::size_t size) override {
    bytes_.append(reinterpret_cast<const char*>(bytes), size);
    return true;
  }
  bool Overwrite(uint64_t offset, const unsigned char* bytes, std::size_t size) override {
    // Old and new length are both `size`, so the string keeps its length and later offsets stay
    // right. The header being patched has already been appended, so the range exists.
    bytes_.replace(static_cast<std::size_t>(offset), size, reinterpret_cast<const char*>(bytes),
                   size);
    return true;
  }

 private:
  std::string& bytes_;
};

// Holds the descriptor without owning it, and refers to the path and message of the caller, which
// must outlive the sink.
class FileSink : public PackageSink {
 public:
  FileSink(int fd, const std::string& path, std::string& errorMessage)
      : fd_(fd), path_(path), errorMessage_(errorMessage) {}
  bool Append(const unsigned char* bytes, std::size_t size) override {
    // Fail() returns false, so the whole expression is false after a failed write. errno is read
    // only then, straight after the call that set it.
    return WriteAll(fd_, bytes, size) || Fail(errno);
  }
  bool Overwrite(uint64_t offset, const unsigned char* bytes, std::size_t size) override {
    return WriteAllAt(fd_, bytes, size, offset) || Fail(errno);
  }

 private:
  // Takes the error number by value because building the message may itself change errno.
  bool Fail(int errorNumber) {
    errorMessage_ = SystemErrorText("Couldn't write package file ", path_, errorNumber);
    return false;
  }
  int fd_;
  const std::string& path_;
  std::string& errorMessage_;
};

// Copies the text without padding it: the NUL bytes after it come from the caller having zeroed
// the header. A text of exactly `width` bytes is accepted and then has no NUL behind it, so a
// reader must go by the field width.
bool PutText(unsigned char* header, unsigned offset, unsigned width, const std::string& text,
             const std::string& fieldName, std::string& errorMessage) {
  if (text.size() > width) {
    errorMessage = "Text field " + fieldName + " is longer than its " + std::to_string(width) +
                   " bytes (" + std::to_string(text.size()) + " given)";
    return false;
  }
  std::memcpy(header + offset, text.data(), text.size());
  return true;
}

// Names an inner file for messages. Positions count from zero, so the second of two files read
// from /tmp/k is "inner file 1 (/tmp/k)"; one given as bytes has no path to show.
std::string InnerFileName(std::size_t position, const InnerFileSource& source) {
  std::string name = "inner file " + std::to_string(position);
  if (!source.payloadPath.empty()) name += " (" + source.payloadPath + ")";
  return name;
}

}  // namespace

// Walks the sizes once, adding a header and a payload per inner file to the length of the outer
// header. With 128-byte headers, sizes {0, 0, 7} give 128 + 3 * 128 + 7 = 519. The first size that
// breaks a limit ends the walk; trailing empty payloads can only be judged after it.
bool CheckPayloadSizes(const std::vector<uint64_t>& payloadSizes, PayloadSizeCheck& check) {
  using Problem = PayloadSizeCheck::Problem;
  constexpr uint64_t kLimit = std::numeric_limits<uint32_t>::max();
  // Clears what an earlier call left, so a reused `check` describes this list alone.
  check = PayloadSizeCheck{};
  if (payloadSizes.empty()) {
    check.problem = Problem::NoInnerFile;
    return false;
  }
  uint64_t total = 0;
  uint64_t length = format::kHeaderSize;
  for (std::size_t i = 0; i < payloadSizes.size(); ++i) {
    check.position = i;
    // Has to come before the additions: with each size below 2^32 and the walk ending once the
    // length passes the limit, the 64-bit sums cannot wrap.
    if (payloadSizes[i] > kLimit) {
      check.problem = Problem::PayloadTooLarge;
      check.payloadSize = payloadSizes[i];
      return false;
    }
    total += payloadSizes[i];
    length += format::kHeaderSize + payloadSizes[i];
    if (length > kLimit) {
      check.problem = Problem::PackageTooLong;
      check.payloadTotal = total;
      check.packageLength = length;
      return false;
    }
    if (payloadSizes[i] != 0) check.lastNonEmpty = i;
  }
  // A reader ends the package at the first inner file where the payload
  // sizes reach the outer fileSize: empty inner files after the last
  // non-empty one would be written but never seen.
  if (check.lastNonEmpty + 1 < payloadSizes.size()) {
    check.problem = Problem::UnreachableEmpty;
    check.position = check.lastNonEmpty + 1;
    return false;
  }
  // The loop left the last index here; on success no position is to blame.
  check.position = 0;
  check.packageLength = length;
  return true;
}

// A non-empty path is what selects the file as the source. An empty one falls back to
// payloadBytes, which is empty here, and so describes an empty payload.
InnerFileSource InnerFileSource::FromFile(const std::string& path) {
  InnerFileSource source;
  source.payloadPath = path;
  return source;
}

InnerFileSource InnerFileSource::FromBytes(const std::string& bytes) {
  InnerFileSource source;
  source.payloadBytes = bytes;
  return source;
}

namespace {

// Everything the writer does between checking the inputs and the final
// rename, shared by the file and the string form.
class PackageBuilder {
 public:
  // Keeps references only, so the fields, the sources and the message string must outlive the
  // builder.
  PackageBuilder(const PackageFields& fields, const std::vector<InnerFileSource>& innerFiles,
                 std::string& errorMessage)
      : fields_(fields), innerFiles_(innerFiles), errorMessage_(errorMessage) {}

  // Checks every input and measures the payloads. False with the message
  // set when anything is refused.
  bool Prepare() {
    using namespace format;
    if (innerFiles_.empty()) {
      errorMessage_ = "A package needs at least one inner file";
      return false;
    }
    // Supplies the NUL padding that PutText leaves out, and clears what an earlier Prepare()
    // wrote.
    std::memset(outerHeader_, 0, sizeof outerHeader_);
    std::memcpy(outerHeader_, kOuterIdentity, kOuterIdentitySize);
    EncodeBigEndian16(outerHeader_ + kOuterShortNumberOffset, fields_.shortNumber);
    if (!PutText(outerHeader_, kOuterTextAOffset, kOuterTextASize, fields_.textA,
                 "textA of the outer header", errorMessage_) ||
        !PutText(outerHeader_, kOuterTextBOffset, kOuterTextBSize, fields_.textB,
                 "textB of the outer header", errorMessage_) ||
        !PutText(outerHeader_, kOuterTextCOffset, kOuterTextCSize, fields_.textC,
                 "textC of the outer header", errorMessage_) ||
        !PutText(outerHeader_, kOuterTextDOffset, kOuterTextDSize, fields_.textD,
                 "textD of the outer header", errorMessage_) ||
        !PutText(outerHeader_, kOuterTextEOffset, kOuterTextESize, fields_.textE,
                 "textE of the outer header", errorMessage_)) {
      return false;
    }
    EncodeBigEndian32(outerHeader_ + kOuterNumberAOffset, fields_.numberA);
    EncodeBigEndian32(outerHeader_ + kOuterNumberBOffset, fields_.numberB);

    std::vector<uint64_t> sizes;
    for (std::size_t i = 0; i < innerFiles_.size(); ++i) {
      const InnerFileSource& source = innerFiles_[i];
      // Only the width check matters here. The filled scratch header is dropped, and Emit() later
      // copies textA without checking it again.
      unsigned char scratch[kHeaderSize] = {};
      if (!PutText(scratch, kInnerTextAOffset, kInnerTextASize, source.textA,
                   "textA of " + InnerFileName(i, source), errorMessage_)) {
        return false;
      }
      uint64_t size = source.payloadBytes.size();
      // Measures by stat() without reading, so oversized payloads are refused before a byte is
      // copied. The size taken here goes into the headers, and StreamFile() later holds the file
      // to it.
      if (!source.payloadPath.empty()) {
        struct stat status;
        if (::stat(source.payloadPath.c_str(), &status) != 0) {
          const int error = errno;  // before the message is built
          errorMessage_ = SystemErrorText("Couldn't open payload file ", source.payloadPath, error);
          return false;
        }
        // st_size gives the length of the contents for a regular file, but not for a directory,
        // pipe or device.
        if (!S_ISREG(status.st_mode)) {
          errorMessage_ = "Payload file " + source.payloadPath + " is not a regular file";
          return false;
        }
        size = static_cast<uint64_t>(status.st_size);
      }
      sizes.push_back(size);
    }
    PayloadSizeCheck check;
    if (!CheckPayloadSizes(sizes, check)) {
      errorMessage_ = SizeProblemText(check);
      return false;
    }
    // The outer size field counts payload bytes without headers: 17, 0 and 3000 give 3017.
    // CheckPayloadSizes has bounded the sizes and the package length, so neither cast to 32 bits
    // loses anything.
    uint64_t total = 0;
    sizes_.clear();
    for (uint64_t size : sizes) {
      total += size;
      sizes_.push_back(static_cast<uint32_t>(size));
    }
    EncodeBigEndian32(outerHeader_ + kOuterFileSizeOffset, static_cast<uint32_t>(total));

    md5_state state;
    md5_init(&state);
    // The outer digest covers the header bytes before kDigestOffset and no payload. It must be
    // computed last, because a field changed in that range afterwards would no longer match it.
    md5_append(&state, outerHeader_, static_cast<int>(kDigestOffset));
    md5_finish(&state, outerHeader_ + kDigestOffset);
    return true;
  }

  // Streams the whole package into `sink`. Prepare() must have succeeded.
  bool Emit(PackageSink& sink) {
    using namespace format;
    if (!sink.Append(outerHeader_, kHeaderSize)) return false;
    // Tracks where the current inner header starts, for patching its digest. With 128-byte headers
    // the first is at 128, and after a 10-byte payload the next is at 128 + 128 + 10 = 266.
    uint64_t offset = kHeaderSize;
    for (std::size_t i = 0; i < innerFiles_.size(); ++i) {
      const InnerFileSource& source = innerFiles_[i];
      unsigned char header[kHeaderSize] = {};
      std::memcpy(header, kInnerIdentity, kInnerIdentitySize);
      EncodeBigEndian32(header + kInnerNumberAOffset, source.numberA);
      EncodeBigEndian32(header + kInnerNumberBOffset, source.numberB);
      EncodeBigEndian32(header + kInnerFileSizeOffset, sizes_[i]);
      // The length is not checked here: Prepare() has already refused a textA wider than its
      // field.
      std::memcpy(header + kInnerTextAOffset, source.textA.data(), source.textA.size());

      md5_state state;
      md5_init(&state);
      // The inner digest covers the header up to kDigestOffset and then the payload, in that
      // order. The digest field itself goes out as zeros first and takes no part in the sum.
      md5_append(&state, header, static_cast<int>(kDigestOffset));
      // The digest is patched in after the payload has gone by.
      if (!sink.Append(header, kHeaderSize)) return false;
      if (source.payloadPath.empty()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(source.payloadBytes.data());
        // An empty payload skips this loop, so its digest covers only the header part. Pieces of
        // at most 64 KiB also keep the length within the int that md5_append is given.
        for (std::size_t done = 0; done < source.payloadBytes.size(); done += kWritePieceSize) {
          const std::size_t piece = std::min(kWritePieceSize, source.payloadBytes.size() - done);
          md5_append(&state, bytes + done, static_cast<int>(piece));
          if (!sink.Append(bytes + done, piece)) return false;
        }
      } else if (!StreamFile(source.payloadPath, sizes_[i], state, sink)) {
        return false;
      }
      unsigned char digest[kDigestSize];
      md5_finish(&state, digest);
      if (!sink.Overwrite(offset + kDigestOffset, digest, kDigestSize)) return false;
      offset += kHeaderSize + sizes_[i];
    }
    return true;
  }

 private:
  // Looks up the inner file before the switch, so the list must not be empty; Prepare() returns
  // early in that case, which is why NoInnerFile needs no detailed text here.
  std::string SizeProblemText(const PayloadSizeCheck& check) const {
    using Problem = PayloadSizeCheck::Problem;
    const std::string limit = std::to_string(std::numeric_limits<uint32_t>::max());
    const std::string name = InnerFileName(check.position, innerFiles_[check.position]);
    switch (check.problem) {
      case Problem::PayloadTooLarge:
        return "Payload of " + name + " is " + std::to_string(check.payloadSize) +
               " bytes, more than a package can hold (" + limit + ")";
      case Problem::PackageTooLong:
        return "Payloads up to " + name + " add up to " + std::to_string(check.payloadTotal) +
               " bytes, making a package of " + std::to_string(check.packageLength) +
               " bytes with the headers, more than a package can hold (" + limit + ")";
      case Problem::UnreachableEmpty:
        return "The payload of " + name +
               " is empty and no non-empty one follows it: a reader ends the package at inner "
               "file " +
               std::to_string(check.lastNonEmpty) + " and would never see it";
      case Problem::NoInnerFile:
      case Problem::None:
        break;
    }
    return "A package needs at least one inner file";
  }

  // Copies one payload file into the sink and the running digest, and succeeds only if it yields
  // exactly `expectedSize` bytes. That size is already in the inner header, and the offsets of
  // later headers depend on it.
  bool StreamFile(const std::string& payloadPath, uint32_t expectedSize, md5_state& state,
                  PackageSink& sink) {
    UniqueFd payload(::open(payloadPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!payload.Valid()) {
      const int error = errno;  // before the message is built
      errorMessage_ = SystemErrorText("Couldn't open payload file ", payloadPath, error);
      return false;
    }
    uint64_t copied = 0;
    // Reading goes on after expectedSize bytes have arrived: only the next read shows whether the
    // file ends there or has grown.
    for (;;) {
      const ssize_t got = ReadOnce(payload.Get(), buffer_.data(), buffer_.size());
      if (got < 0) {
        const int error = errno;  // before the message is built
        errorMessage_ = SystemErrorText("Couldn't read payload file ", payloadPath, error);
        return false;
      }
      if (got == 0) break;
      copied += static_cast<uint64_t>(got);
      // Stops before the surplus piece reaches the sink, so a file that keeps growing cannot keep
      // the loop running. The comparison below then reports the change, as it does for a file that
      // came up short.
      if (copied > expectedSize) break;
      md5_append(&state, buffer_.data(), static_cast<int>(got));
      if (!sink.Append(buffer_.data(), static_cast<std::size_t>(got))) return false;
    }
    if (copied != expectedSize) {
      errorMessage_ = "Payload file " + payloadPath + " changed size while it was being read";
      return false;
    }
    return true;
  }

  const PackageFields& fields_;
  const std::vector<InnerFileSource>& innerFiles_;
  std::string& errorMessage_;
  // Has no contents until Prepare() fills it, digest included; Emit() writes it out unchanged.
  unsigned char outerHeader_[format::kHeaderSize];
  std::vector<uint32_t> sizes_;
  // Allocated once per builder and reused for the payload files, one after another.
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(kWritePieceSize);
};

}  // namespace

// The package is built in a local string and swapped in at the end, so a failure leaves the
// caller's `package` as it was. A success does not clear errorMessage, which therefore means
// something only after a false return.
bool PackageWriter::WriteToString(const PackageFields& fields,
                                  const std::vector<InnerFileSource>& innerFiles,
                                  std::string& package) {
  PackageBuilder builder(fields, innerFiles, errorMessage);
  if (!builder.Prepare()) return false;
  std::string bytes;
  StringSink sink(bytes);
  if (!builder.Emit(sink)) return false;
  package.swap(bytes);
  return true;
}

bool PackageWriter::Write(const std::string& outputPath, const PackageFields& fields,
                          const std::vector<InnerFileSource>& innerFiles) {
  if (outputPath.empty()) {
    errorMessage = "No output file specified";
    return false;
  }
  // The inputs are checked before the temporary file is created, so a refused input never touches
  // the output directory.
  PackageBuilder builder(fields, innerFiles, errorMessage);
  if (!builder.Prepare()) return false;

  // Beside the target, so the final rename stays on one file system.
  std::string tempPath = outputPath + ".tmpXXXXXX";
  // mkostemp replaces the six X characters in place, so tempPath must be writable and afterwards
  // holds the real name used by the sink, the remover and the rename.
  UniqueFd temp(::mkostemp(&tempPath[0], O_CLOEXEC));
  if (!temp.Valid()) {
    const int error = errno;  // before the message is built
    errorMessage = SystemErrorText("Couldn't create temporary file ", tempPath, error);
    return false;
  }
  // Removes the temporary file on every failure path.
  struct TempRemover {
    const std::string& path;
    bool keep = false;
    ~TempRemover() {
      if (!keep) ::unlink(path.c_str());
    }
  } remover{tempPath};

  FileSink sink(temp.Get(), tempPath, errorMessage);
  if (!builder.Emit(sink)) return false;
  // mkstemp creates the file private to its owner; a package is ordinary data.
  if (::fchmod(temp.Get(), 0644) != 0 || ::fsync(temp.Get()) != 0) {
    const int error = errno;  // before the message is built
    errorMessage = SystemErrorText("Couldn't write package file ", tempPath, error);
    return false;
  }
  // Closed explicitly because close can still report a write error, which must stop the rename.
  if (!temp.Close()) {
    const int error = errno;  // before the message is built
    errorMessage = SystemErrorText("Couldn't write package file ", tempPath, error);
    return false;
  }
  // rename replaces an earlier package in one step, so a process opening outputPath finds either
  // the old file or the complete new one.
  if (::rename(tempPath.c_str(), outputPath.c_str()) != 0) {
    const int error = errno;  // before the message is built
    errorMessage = SystemErrorText("Couldn't rename " + tempPath + " to ", outputPath, error);
    return false;
  }
  // From here the temporary name is gone, and the remover must not unlink whatever might take that
  // name later.
  remover.keep = true;

  // Make the rename itself durable; the package is complete either way.
  const std::size_t slash = outputPath.rfind('/');
  // The directory holding the target: "pkg" gives ".", "/pkg" gives "/", and "out/pkg" gives
  // "out".
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : outputPath.substr(0, slash));
  UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Failures to open or sync the directory are ignored, since the package is already in place
  // under its final name.
  if (directoryFd.Valid()) ::fsync(directoryFd.Get());
  return true;
}

}  // namespace qv::upgradeFile
