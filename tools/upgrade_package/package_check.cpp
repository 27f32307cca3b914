/*
 * Runs the reader's walk over a package, explains a failure in terms of byte offsets, and passes
 * an accepted package's sizes on to the device checks. VerifyPackage has to come first, because
 * the other functions work from what ParseFile leaves in the reader: the accepted inner files,
 * their payload offsets and the error message. AcceptedLength ties the parts together, since the
 * end of the accepted bytes is also where the failing inner header starts.
 */
#include "tools/upgrade_package/package_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil/unique_fd.h"
#include "package/package_format.h"
#include "package/read_observer.h"
#include "package/sha256.h"
#include "tools/upgrade_package/device_checks.h"
#include "tools/upgrade_package/progress_line.h"
#include "tools/upgrade_package/reader_output.h"

namespace qv::tools {

namespace {

// The reader's failures that concern the inner file after the accepted ones.
bool IsInnerFileFailure(const std::string& message) {
  // Matches the reader's exact wording, so a message changed there must be changed here and in
  // DescribeFailure too. A message that matches nothing is passed on without an explanation.
  return message == "Unable to read inner file header" ||
         message == "Unable to parse inner header" || message == "Unable to read bytes" ||
         message == "Header MD5 check failed";
}

// Hashes what the reader's walk reads.
class WalkSha256 : public qv::upgradeFile::ReadObserver {
 public:
  void BytesRead(const unsigned char* bytes, std::size_t length) override {
    hash.Update(bytes, length);
  }
  qv::upgradeFile::Sha256Digest Finish() { return hash.Finish(); }

 private:
  qv::upgradeFile::Sha256 hash;
};

uint64_t AcceptedPayloadBytes(const qv::upgradeFile::UpgradeFile& reader) {
  uint64_t total = 0;
  for (std::size_t i = 0; i < reader.InnerFileCount(); ++i)
    total += reader.InnerFileAt(i).FileSize();
  return total;
}

}  // namespace

bool VerifyPackage(qv::upgradeFile::UpgradeFile& reader, bool showReaderOutput,
                   qv::upgradeFile::Sha256Digest* digest) {
  const std::string path = reader.Path();
  const ProgressLine progress("verify " + path, FileBytes(path),
                              [path] { return ReadPositionOf(path); });
  const ReaderOutputRedirect redirect(showReaderOutput);
  WalkSha256 hash;
  // The observer is attached only when a digest is wanted, so other callers do not pay for the
  // hashing.
  if (digest != nullptr) reader.SetReadObserver(&hash);
  const bool valid = reader.ParseFile();
  // The observer is a local object and the reader outlives this call, so the pointer must be
  // cleared before returning.
  reader.SetReadObserver(nullptr);
  // On failure the caller's digest is left as it was, since the hash would cover only the part
  // that was read.
  if (valid && digest != nullptr) *digest = hash.Finish();
  return valid;
}

std::string DescribeFailure(const qv::upgradeFile::UpgradeFile& reader) {
  const std::string& message = reader.ErrorMessage();
  struct stat status {};
  // Without a size the explanations that quote the file's length are left out, but the reader's
  // message is still returned.
  const bool sized = ::stat(reader.Path().c_str(), &status) == 0;
  const uint64_t fileLength = sized ? static_cast<uint64_t>(status.st_size) : 0;
  if (message == "Unable to read header bytes") {
    return message + (sized ? ": the file is " + std::to_string(fileLength) +
                                  " bytes, shorter than the 128-byte outer header"
                            : "");
  }
  // An outer digest failure arrives here as the reason inside this message. The same words as the
  // message itself, further down, mean an inner file's digest.
  if (message == "Unable to parse header") {
    const std::string& reason = reader.Information().ErrorMessage();
    std::string explained = message + " (" + reason + ")";
    if (reason == "Header identity failed") {
      explained +=
          ": the file is not an upgrade package (one begins with the bytes 55 de ad be "
          "ef 55)";
    } else if (reason == "Header MD5 check failed") {
      explained += ": the outer header's digest does not match its first 112 bytes";
    }
    return explained;
  }
  if (!IsInnerFileFailure(message)) return message;
  // Positions count from 0, so the number of accepted files is the position of the failing one:
  // with 0 and 1 accepted, it is inner file 2.
  const std::size_t position = reader.InnerFileCount();
  const std::string name = "inner file " + std::to_string(position);
  std::string description = message + " (" + name;
  const uint64_t payloads = AcceptedPayloadBytes(reader);
  if (message == "Unable to read inner file header" && position > 0 &&
      payloads != reader.Information().FileSize()) {
    // The walk only reads on when the payload sizes have not met the outer
    // fileSize, so the producer needs both figures.
    description += "; the payloads before it add up to " + std::to_string(payloads) +
                   " bytes, the outer fileSize is " +
                   std::to_string(reader.Information().FileSize());
  }
  description += ")";
  const uint64_t headerStart = AcceptedLength(reader);
  if (message == "Header MD5 check failed") {
    return description + ": the MD5 digest over " + name +
           "'s header and payload does not match the one its header holds";
  }
  if (message == "Unable to parse inner header") {
    return description + ": the bytes at offset " + std::to_string(headerStart) +
           " do not begin with an inner header's f1 e2 d3 c4";
  }
  if (!sized) return description;
  // The end of the range is exclusive: with 128-byte headers, one starting at 523 needs bytes 523
  // to 651.
  if (message == "Unable to read inner file header") {
    return description + ": the file ends at byte " + std::to_string(fileLength) + ", and " + name +
           "'s header needs bytes " + std::to_string(headerStart) + " to " +
           std::to_string(headerStart + qv::upgradeFile::format::kHeaderSize);
  }
  // "Unable to read bytes": the payload runs past the end of the file.
  unsigned char header[qv::upgradeFile::format::kHeaderSize];
  // The failing inner file was not accepted, so its size is read from the package again.
  // O_NONBLOCK keeps the open from waiting should the path now name a FIFO, and a short read falls
  // back to the plain description.
  const qv::upgrader::utils::UniqueFd fd(
      ::open(reader.Path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid() || ::pread(fd.Get(), header, sizeof header, static_cast<off_t>(headerStart)) !=
                         static_cast<ssize_t>(sizeof header)) {
    return description;
  }
  uint64_t size = 0;
  // The size is stored big-endian: 00 00 01 2c gives 300. Holding it in 64 bits keeps the sums
  // below from wrapping at 32 bits.
  for (std::size_t i = 0; i < 4; ++i) {
    size = size << 8 | header[qv::upgradeFile::format::kInnerFileSizeOffset + i];
  }
  const uint64_t payloadStart = headerStart + qv::upgradeFile::format::kHeaderSize;
  return description + ": the file ends at byte " + std::to_string(fileLength) + ", and " + name +
         "'s payload of " + std::to_string(size) + " bytes needs bytes " +
         std::to_string(payloadStart) + " to " + std::to_string(payloadStart + size);
}

// A digest mismatch still counts as decoded, unlike a failed identity check.
bool OuterHeaderDecoded(const qv::upgradeFile::UpgradeFile& reader) {
  return reader.Information().Parsed() ||
         reader.Information().ErrorMessage() == "Header MD5 check failed";
}

// The extra one is the outer header. With 128-byte headers and two accepted payloads of 39 and 100
// bytes, this is 3 * 128 + 139 = 523.
uint64_t AcceptedLength(const qv::upgradeFile::UpgradeFile& reader) {
  return uint64_t{qv::upgradeFile::format::kHeaderSize} * (reader.InnerFileCount() + 1) +
         AcceptedPayloadBytes(reader);
}

bool CheckForDevice(const qv::upgradeFile::UpgradeFile& reader, DeviceFindings& findings,
                    std::string& error) {
  std::vector<uint64_t> sizes;
  for (std::size_t i = 0; i < reader.InnerFileCount(); ++i) {
    sizes.push_back(reader.InnerFileAt(i).FileSize());
  }
  // With too few inner files there is no validator to read, so an empty reader is passed. The test
  // also keeps the two index operations below in range.
  if (sizes.size() <= kValidatorPosition) return CheckDeviceNeeds(sizes, {}, findings, error);
  // The validator's payload is located by the offset the walk recorded and read from the package
  // file itself.
  const PayloadReader validator = FilePayloadReader(
      reader.Path(), reader.PayloadOffsets()[kValidatorPosition], sizes[kValidatorPosition]);
  return CheckDeviceNeeds(sizes, validator, findings, error);
}

}  // namespace qv::tools
