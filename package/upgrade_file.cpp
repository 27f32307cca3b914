#include "package/upgrade_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "md5/md5.h"
#include "package/package_format.h"
#if QV_SIGNING_BUILD
#include "package/sha256.h"
#endif

namespace qv::upgradeFile {

using upgrader::utils::ReadOnce;

namespace {

#if !QV_SIGNING_BUILD
constexpr int kPackageOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
#endif

// Room for the longest out-of-memory text, kept in the failure text from
// the start so that the text can be set when no memory is left.
constexpr std::size_t kFailureTextReserve = 64;

}  // namespace

UpgradeFile::UpgradeFile() { errorMessage.reserve(kFailureTextReserve); }
UpgradeFile::UpgradeFile(const std::string& packagePath) : path(packagePath) {
  errorMessage.reserve(kFailureTextReserve);
}
UpgradeFile::~UpgradeFile() = default;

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
    char text[kFailureTextReserve];
    std::snprintf(text, sizeof text, "Out of memory after %u inner files", accepted);
    try {
      errorMessage.assign(text);  // fits the reserved room: no allocation
    } catch (const std::bad_alloc&) {
      errorMessage.clear();  // the reserve itself could not be made
    }
    return false;
  }
}

bool UpgradeFile::ReadAndVerify(const std::string& packagePath, uint32_t& accepted) {
  using format::kDigestOffset;
  using format::kDigestSize;
  using format::kHeaderSize;

  if (packagePath.empty() && path.empty()) {
    errorMessage = "No file specified";
    return false;
  }
  if (!packagePath.empty()) path = packagePath;

#if QV_SIGNING_BUILD
  // The package is taken over once open: never through a link, neither in
  // its own place nor in a directory's on the way.
  upgrader::utils::UniqueFd package(signing::OpenPackage(path, errorMessage));
  if (!package.Valid()) return false;
  signing::PackageIdentity identity;
  if (!signing::SecurePackage(package.Get(), path, identity, errorMessage)) return false;
  // Bytes 0..N-1, fed the same buffers as MD5 in the same pass.
  Sha256 packageDigest;
#else
  // O_NONBLOCK: a FIFO in the package's place must not block the open (and
  // with it the whole run) until a writer comes; it reads as empty instead.
  // Regular files ignore the flag.
  upgrader::utils::UniqueFd package(::open(path.c_str(), kPackageOpenFlags));
  if (!package.Valid()) {
    const int error = errno;  // before anything else can change it
    errorMessage = upgrader::utils::SystemErrorText("Couldn't open file ", path, error);
    return false;
  }
#endif
  // Every piece read, in order, goes to the package's digests beyond MD5.
  const auto bytesRead = [&](const unsigned char* bytes, std::size_t length) {
#if QV_SIGNING_BUILD
    packageDigest.Update(bytes, length);
#endif
    if (readObserver != nullptr) readObserver->BytesRead(bytes, length);
  };

  // Word-aligned: after an inner header's 112 digested bytes, each payload
  // chunk's whole blocks start at a multiple of 16 in the buffer, so the
  // digest reads them in place instead of copying each block first.
  alignas(4) unsigned char buffer[format::kWorkBufferSize];
  if (ReadOnce(package.Get(), buffer, kHeaderSize) != static_cast<ssize_t>(kHeaderSize)) {
    errorMessage = "Unable to read header bytes";
    return false;
  }
  if (!information.ParseHeader(buffer, kHeaderSize)) {
    errorMessage = "Unable to parse header";
    return false;
  }
  bytesRead(buffer, kHeaderSize);
  std::printf("Upgrade file size%u\n", information.FileSize());
  std::fflush(stdout);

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
    std::printf("Read %u bytes: Total %u\n", delivered, bytesConsumed + delivered);
    std::fflush(stdout);
    if (got != static_cast<ssize_t>(kHeaderSize)) {
      errorMessage = "Unable to read inner file header";
      return false;
    }
    bytesConsumed += kHeaderSize;
    md5_append(&digestState, buffer, static_cast<int>(kDigestOffset));
    bytesRead(buffer, kHeaderSize);
    if (!innerFile->ParseHeader(buffer, kHeaderSize)) {
      errorMessage = "Unable to parse inner header";
      return false;
    }
    std::printf("Bytes to read %u\n", innerFile->FileSize());
    std::fflush(stdout);

    uint32_t remaining = innerFile->FileSize();
    while (remaining != 0) {
      const uint32_t chunk = remaining < format::kWorkBufferSize
                                 ? remaining
                                 : static_cast<uint32_t>(format::kWorkBufferSize);
      if (ReadOnce(package.Get(), buffer, chunk) != static_cast<ssize_t>(chunk)) {
        errorMessage = "Unable to read bytes";
        return false;
      }
      md5_append(&digestState, buffer, static_cast<int>(chunk));
      bytesRead(buffer, chunk);
      remaining -= chunk;
      bytesConsumed += chunk;
    }

    unsigned char computed[kDigestSize];
    md5_finish(&digestState, computed);
    if (!innerFile->ValidateMD5Hash(computed, kDigestSize)) {
      errorMessage = "Header MD5 check failed";
      return false;
    }
    payloadOffsets.push_back(headerOffset + kHeaderSize);
    innerFiles.push_back(std::move(innerFile));
    ++accepted;
    headerBytes += kHeaderSize;

    if (bytesConsumed == headerBytes + information.FileSize()) {
#if QV_SIGNING_BUILD
      if (!signing::CheckPackageSignature(package.Get(), path, bytesConsumed,
                                          packageDigest.Finish(), errorMessage)) {
        return false;
      }
      verifiedPackage = identity;
#endif
      valid = true;
      return true;
    }
  }
}

}  // namespace qv::upgradeFile
