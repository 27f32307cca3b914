#include "tools/upgrade_package/package_check.h"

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
  if (digest != nullptr) reader.SetReadObserver(&hash);
  const bool valid = reader.ParseFile();
  reader.SetReadObserver(nullptr);
  if (valid && digest != nullptr) *digest = hash.Finish();
  return valid;
}

std::string DescribeFailure(const qv::upgradeFile::UpgradeFile& reader) {
  const std::string& message = reader.ErrorMessage();
  if (message == "Unable to parse header") {
    return message + " (" + reader.Information().ErrorMessage() + ")";
  }
  if (!IsInnerFileFailure(message)) return message;
  const std::size_t position = reader.InnerFileCount();
  std::string description = message + " (inner file " + std::to_string(position);
  const uint64_t payloads = AcceptedPayloadBytes(reader);
  if (message == "Unable to read inner file header" && position > 0 &&
      payloads != reader.Information().FileSize()) {
    // The walk only reads on when the payload sizes have not met the outer
    // fileSize, so the producer needs both figures.
    description += "; the payloads before it add up to " + std::to_string(payloads) +
                   " bytes, the outer fileSize is " +
                   std::to_string(reader.Information().FileSize());
  }
  return description + ")";
}

bool OuterHeaderDecoded(const qv::upgradeFile::UpgradeFile& reader) {
  return reader.Information().Parsed() ||
         reader.Information().ErrorMessage() == "Header MD5 check failed";
}

uint64_t AcceptedLength(const qv::upgradeFile::UpgradeFile& reader) {
  return uint64_t{qv::upgradeFile::format::kHeaderSize} * (reader.InnerFileCount() + 1) +
         AcceptedPayloadBytes(reader);
}

bool CheckForDevice(const qv::upgradeFile::UpgradeFile& reader, std::vector<std::string>& problems,
                    std::string& error) {
  std::vector<uint64_t> sizes;
  for (std::size_t i = 0; i < reader.InnerFileCount(); ++i) {
    sizes.push_back(reader.InnerFileAt(i).FileSize());
  }
  std::string head;
  if (sizes.size() > kValidatorPosition &&
      !ReadHead(reader.Path(), reader.PayloadOffsets()[kValidatorPosition],
                sizes[kValidatorPosition], head, error)) {
    return false;
  }
  problems = DeviceProblems(sizes, head);
  return true;
}

}  // namespace qv::tools
