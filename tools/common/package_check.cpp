#include "tools/common/package_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil/descriptor_io.h"
#include "fileutil/unique_fd.h"
#include "package/hashing_guard.h"
#include "package/package_format.h"
#include "tools/common/device_checks.h"
#include "tools/common/progress_line.h"
#include "tools/common/reader_output.h"

namespace qv::tools {

namespace {

using qv::upgradeFile::FailureKind;
using qv::upgradeFile::HeaderFault;

uint64_t AcceptedPayloadBytes(const qv::upgradeFile::UpgradeFile& reader) {
  uint64_t total = 0;
  for (std::size_t i = 0; i < reader.InnerFileCount(); ++i)
    total += reader.InnerFileAt(i).FileSize();
  return total;
}

}  // namespace

bool VerifyPackage(qv::upgradeFile::UpgradeFile& reader, bool showReaderOutput,
                   qv::upgradeFile::Sha256Digest* digest) {
  ReaderOutput output(showReaderOutput);
  const ProgressLine progress("verify " + reader.Path(), FileBytes(reader.Path()),
                              [&output] { return output.Consumed(); });
  // Without the memory for large pieces the reader keeps the device's.
  static_cast<void>(reader.SetPieceSize(kToolPieceSize));
  qv::upgradeFile::HashingGuard hashing;
  if (digest != nullptr) reader.SetGuard(&hashing);
  reader.SetEvents(&output);
  const bool valid = reader.ParseFile();
  reader.SetEvents(nullptr);
  reader.SetGuard(nullptr);
  if (valid && digest != nullptr) *digest = hashing.Digest();
  return valid;
}

std::string DescribeFailure(const qv::upgradeFile::UpgradeFile& reader) {
  const std::string& message = reader.ErrorMessage();
  const FailureKind kind = reader.LastFailure();
  struct stat status {};
  const bool sized = ::stat(reader.Path().c_str(), &status) == 0;
  const uint64_t fileLength = sized ? static_cast<uint64_t>(status.st_size) : 0;
  if (kind == FailureKind::kHeaderRead) {
    return message + (sized ? ": the file is " + std::to_string(fileLength) +
                                  " bytes, shorter than the 128-byte outer header"
                            : "");
  }
  if (kind == FailureKind::kHeaderParse) {
    const std::string& reason = reader.Information().ErrorMessage();
    const HeaderFault fault = reader.Information().Fault();
    std::string explained = message + " (" + reason + ")";
    if (fault == HeaderFault::kIdentity) {
      explained +=
          ": the file is not an upgrade package (one begins with the bytes 55 de ad be "
          "ef 55)";
    } else if (fault == HeaderFault::kDigest) {
      explained += ": the outer header's digest does not match its first 112 bytes";
    }
    return explained;
  }
  if (!qv::upgradeFile::IsInnerFileFailure(kind)) return message;
  const std::size_t position = reader.InnerFileCount();
  const std::string name = "inner file " + std::to_string(position);
  std::string description = message + " (" + name;
  const uint64_t payloads = AcceptedPayloadBytes(reader);
  if (kind == FailureKind::kInnerHeaderRead && position > 0 &&
      payloads != reader.Information().FileSize()) {
    // The walk only reads on when the payload sizes have not met the outer
    // fileSize, so the producer needs both figures.
    description += "; the payloads before it add up to " + std::to_string(payloads) +
                   " bytes, the outer fileSize is " +
                   std::to_string(reader.Information().FileSize());
  }
  description += ")";
  const uint64_t headerStart = AcceptedLength(reader);
  if (kind == FailureKind::kDigest) {
    return description + ": the MD5 digest over " + name +
           "'s header and payload does not match the one its header holds";
  }
  if (kind == FailureKind::kInnerHeaderParse) {
    return description + ": the bytes at offset " + std::to_string(headerStart) +
           " do not begin with an inner header's f1 e2 d3 c4";
  }
  if (!sized) return description;
  if (kind == FailureKind::kInnerHeaderRead) {
    return description + ": the file ends at byte " + std::to_string(fileLength) + ", and " + name +
           "'s header needs bytes " + std::to_string(headerStart) + " to " +
           std::to_string(headerStart + qv::upgradeFile::format::kHeaderSize);
  }
  // kPayloadRead: the payload runs past the end of the file.
  unsigned char header[qv::upgradeFile::format::kHeaderSize];
  const qv::upgrader::utils::UniqueFd fd(
      ::open(reader.Path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid() ||
      !qv::upgrader::utils::ReadExactlyAt(fd.Get(), header, sizeof header, headerStart)) {
    return description;
  }
  uint64_t size = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    size = size << 8 | header[qv::upgradeFile::format::kInnerFileSizeOffset + i];
  }
  const uint64_t payloadStart = headerStart + qv::upgradeFile::format::kHeaderSize;
  return description + ": the file ends at byte " + std::to_string(fileLength) + ", and " + name +
         "'s payload of " + std::to_string(size) + " bytes needs bytes " +
         std::to_string(payloadStart) + " to " + std::to_string(payloadStart + size);
}

bool OuterHeaderDecoded(const qv::upgradeFile::UpgradeFile& reader) {
  return reader.Information().Parsed() || reader.Information().Fault() == HeaderFault::kDigest;
}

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
  if (sizes.size() <= kValidatorPosition) return CheckDeviceNeeds(sizes, {}, findings, error);
  const PayloadReader validator = FilePayloadReader(
      reader.Path(), reader.PayloadOffsets()[kValidatorPosition], sizes[kValidatorPosition]);
  return CheckDeviceNeeds(sizes, validator, findings, error);
}

}  // namespace qv::tools
