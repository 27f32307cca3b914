#include "package/upgrade_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "fileutil/descriptor_io.h"
#include "fileutil/unique_fd.h"
#include "md5/md5.h"
#include "package/package_format.h"

namespace qv::upgradeFile {

using upgrader::utils::ReadOnce;

namespace {

// Room for the longest out-of-memory text, kept in the failure text from
// the start so that the text can be set when no memory is left.
constexpr std::size_t kFailureTextReserve = 64;

}  // namespace

UpgradeFile::UpgradeFile() : pieceSize(format::kWorkBufferSize) {
  errorMessage.reserve(kFailureTextReserve);
}
UpgradeFile::UpgradeFile(const std::string& packagePath)
    : path(packagePath), pieceSize(format::kWorkBufferSize) {
  errorMessage.reserve(kFailureTextReserve);
}
UpgradeFile::~UpgradeFile() = default;

bool UpgradeFile::SetPieceSize(std::size_t size) {
  if (size < kMinPieceSize || size > kMaxPieceSize) return false;
  if (size == format::kWorkBufferSize) {
    largePieces = nullptr;
    std::vector<unsigned char>().swap(largeBuffer);
  } else {
    try {
      std::vector<unsigned char> buffer(size);
      largeBuffer.swap(buffer);
    } catch (const std::bad_alloc&) {
      return false;
    }
    largePieces = largeBuffer.data();
  }
  pieceSize = size;
  return true;
}

bool UpgradeFile::ParseFile() { return ParseFile(std::string()); }

bool UpgradeFile::ParseFile(const std::string& packagePath) {
  uint32_t accepted = 0;
  try {
    // An earlier failure text may have taken the place of the reserved one.
    errorMessage.reserve(kFailureTextReserve);
    return ReadAndVerify(packagePath, accepted);
  } catch (const std::bad_alloc&) {
    // A package of many small inner files needs a record for each: under a
    // memory limit the walk can run out before the end. Every record goes,
    // so that the caller has memory again to report the failure and hand
    // the device off.
    std::vector<uint32_t>().swap(payloadOffsets);
    std::vector<std::unique_ptr<InnerFile>>().swap(innerFiles);
    valid = false;
    failureKind = FailureKind::kOutOfMemory;
    Failure failure;
    failure.kind = FailureKind::kOutOfMemory;
    failure.count = accepted;
    try {
      FailureText(failure, errorMessage);  // fits the reserved room: no allocation
    } catch (const std::bad_alloc&) {
      errorMessage.clear();  // the reserve itself could not be made
    }
    return false;
  }
}

bool UpgradeFile::HeadersDigest(unsigned char digest[16]) const {
  if (headersAccepted == 0) return false;
  md5_state finished = headersState;
  md5_finish(&finished, digest);
  return true;
}

bool UpgradeFile::Fail(const Failure& failure) {
  failureKind = failure.kind;
  FailureText(failure, errorMessage);
  return false;
}

bool UpgradeFile::Fail(FailureKind kind, const std::string* subject) {
  Failure failure;
  if (subject != nullptr) failure.errorNumber = errno;  // before anything else can change it
  failure.kind = kind;
  failure.subject = subject;
  return Fail(failure);
}

bool UpgradeFile::ReadAndVerify(const std::string& packagePath, uint32_t& accepted) {
  using format::kDigestOffset;
  using format::kDigestSize;
  using format::kHeaderSize;

  md5_init(&headersState);
  headersAccepted = 0;
  if (packagePath.empty() && path.empty()) return Fail(FailureKind::kNoFile);
  if (!packagePath.empty()) path = packagePath;

  Failure failure;
  upgrader::utils::UniqueFd package(
      guard != nullptr ? guard->OpenPackage(path, PackageUse::kWalk, failure)
                       : ReaderGuard::OpenPlainly(path, PackageUse::kWalk, failure));
  if (!package.Valid() || (guard != nullptr && !guard->PackageOpened(package.Get(), path,
                                                                     PackageUse::kWalk, failure))) {
    return Fail(failure);
  }

  // Word-aligned (as operator new aligns the large one): after an inner header's
  // 112 digested bytes, each payload chunk's whole blocks start at a
  // multiple of 16 in the buffer, so the digest reads them in place instead
  // of copying each block first.
  alignas(4) unsigned char deviceBuffer[format::kWorkBufferSize];
  unsigned char* const buffer = PieceBuffer(deviceBuffer);
  const auto piece = static_cast<uint32_t>(pieceSize);
  if (ReadOnce(package.Get(), buffer, kHeaderSize) != static_cast<ssize_t>(kHeaderSize)) {
    return Fail(FailureKind::kHeaderRead);
  }
  if (!information.ParseHeader(buffer, kHeaderSize)) return Fail(FailureKind::kHeaderParse);
  md5_append(&headersState, buffer, static_cast<int>(kHeaderSize));
  ++headersAccepted;
  if (guard != nullptr) guard->BytesRead(buffer, kHeaderSize);
  // Room for the longest progress line; formatted on the stack, so that a
  // line costs no allocation.
  char line[64];
  std::snprintf(line, sizeof line, "Upgrade file size%u", information.FileSize());
  TellLine(events, line);
  TellConsumed(events, kHeaderSize);

  // Unsigned 32-bit throughout, as the package format defines its sizes.
  uint32_t bytesConsumed = kHeaderSize;
  uint32_t headerBytes = kHeaderSize;
  for (;;) {
    auto innerFile = std::make_unique<InnerFile>();
    md5_state digestState;
    md5_init(&digestState);
    const uint32_t headerOffset = bytesConsumed;

    const ssize_t got = ReadOnce(package.Get(), buffer, kHeaderSize);
    // A failed read is shown as delivering nothing.
    const uint32_t delivered = got > 0 ? static_cast<uint32_t>(got) : 0;
    std::snprintf(line, sizeof line, "Read %u bytes: Total %u", delivered,
                  bytesConsumed + delivered);
    TellLine(events, line);
    if (got != static_cast<ssize_t>(kHeaderSize)) return Fail(FailureKind::kInnerHeaderRead);
    bytesConsumed += kHeaderSize;
    // Counted among the accepted headers once its payload has verified.
    unsigned char header[kHeaderSize];
    std::memcpy(header, buffer, kHeaderSize);
    md5_append(&digestState, buffer, static_cast<int>(kDigestOffset));
    if (guard != nullptr) guard->BytesRead(buffer, kHeaderSize);
    TellConsumed(events, bytesConsumed);
    if (!innerFile->ParseHeader(buffer, kHeaderSize)) return Fail(FailureKind::kInnerHeaderParse);
    std::snprintf(line, sizeof line, "Bytes to read %u", innerFile->FileSize());
    TellLine(events, line);

    uint32_t remaining = innerFile->FileSize();
    while (remaining != 0) {
      const uint32_t chunk = remaining < piece ? remaining : piece;
      if (ReadOnce(package.Get(), buffer, chunk) != static_cast<ssize_t>(chunk)) {
        return Fail(FailureKind::kPayloadRead);
      }
      md5_append(&digestState, buffer, static_cast<int>(chunk));
      if (guard != nullptr) guard->BytesRead(buffer, chunk);
      remaining -= chunk;
      bytesConsumed += chunk;
      TellConsumed(events, bytesConsumed);
    }

    unsigned char computed[kDigestSize];
    md5_finish(&digestState, computed);
    if (!innerFile->ValidateMD5Hash(computed, kDigestSize)) return Fail(FailureKind::kDigest);
    md5_append(&headersState, header, static_cast<int>(kHeaderSize));
    ++headersAccepted;
    payloadOffsets.push_back(headerOffset + kHeaderSize);
    innerFiles.push_back(std::move(innerFile));
    ++accepted;
    headerBytes += kHeaderSize;

    if (bytesConsumed == headerBytes + information.FileSize()) {
      if (guard != nullptr &&
          !guard->EndReached(package.Get(), path, bytesConsumed, events, failure)) {
        return Fail(failure);
      }
      valid = true;
      return true;
    }
  }
}

}  // namespace qv::upgradeFile
