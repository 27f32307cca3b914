// The package reader over arbitrary files.
//
// Each input is a package file. ParseFile must never crash, hang or leak,
// and whatever it lists it must have verified: every listed inner file lies
// inside the file, follows the one before it without a gap, and its stored
// digest is the MD5 (computed here with OpenSSL) of its header's first 112
// bytes and its payload. Every listed inner file then extracts byte for byte.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fileutil/descriptor_io.h"
#include "fuzz/fuzz_checks.h"
#include "fuzz/reference_md5.h"
#include "package/upgrade_file.h"

namespace qv::fuzz {

namespace {

// The package lives in a memory file, reopened by the reader through its
// /proc/self/fd path; extraction goes to a file in /dev/shm.
int packageFd = -1;
std::string packagePath;
std::string destinationPath;

uint32_t BigEndian32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

// Every inner file the reader lists was really verified.
void CheckListed(const upgradeFile::UpgradeFile& reader, const uint8_t* data, std::size_t size) {
  const auto& offsets = reader.PayloadOffsets();
  QV_FUZZ_CHECK(offsets.size() == reader.InnerFileCount());
  uint64_t expectedOffset = 256;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const uint64_t offset = offsets[i];
    const uint64_t payloadSize = reader.InnerFileAt(i).FileSize();
    QV_FUZZ_CHECK(offset == expectedOffset);
    QV_FUZZ_CHECK(offset + payloadSize <= size);
    const uint8_t* header = data + offset - 128;
    QV_FUZZ_CHECK(BigEndian32(header + 12) == payloadSize);
    unsigned char digest[16];
    ReferenceMd5(header, 112, data + offset, payloadSize, digest);
    QV_FUZZ_CHECK(std::memcmp(digest, header + 112, 16) == 0);
    expectedOffset = offset + payloadSize + 128;
  }
}

}  // namespace

void PrepareParseFileCheck(bool silenceStdout) {
  if (packageFd >= 0) return;
  if (silenceStdout) {
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    QV_FUZZ_CHECK(devNull >= 0);
    QV_FUZZ_CHECK(::dup2(devNull, STDOUT_FILENO) == STDOUT_FILENO);
    ::close(devNull);
  }
  packageFd = ::memfd_create("qv-fuzz-package", MFD_CLOEXEC);
  QV_FUZZ_CHECK(packageFd >= 0);
  packagePath = "/proc/self/fd/" + std::to_string(packageFd);
  const char* directory = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  destinationPath = std::string(directory) + "/qv-fuzz-extract-" + std::to_string(::getpid());
}

void CheckParseFile(const uint8_t* data, std::size_t size) {
  QV_FUZZ_CHECK(packageFd >= 0);
  QV_FUZZ_CHECK(::ftruncate(packageFd, 0) == 0);
  QV_FUZZ_CHECK(upgrader::utils::WriteAllAt(packageFd, data, size, 0));

  upgradeFile::UpgradeFile reader(packagePath);
  const bool accepted = reader.ParseFile();
  QV_FUZZ_CHECK(accepted == reader.Valid());
  QV_FUZZ_CHECK(accepted || !reader.ErrorMessage().empty());
  CheckListed(reader, data, size);
  if (accepted) {
    // The listed payloads add up to the outer size: the package ends where
    // the last one does.
    QV_FUZZ_CHECK(reader.InnerFileCount() != 0);
    uint64_t total = 0;
    for (std::size_t i = 0; i < reader.InnerFileCount(); ++i) {
      total += reader.InnerFileAt(i).FileSize();
    }
    QV_FUZZ_CHECK(total == BigEndian32(data + 88));
    QV_FUZZ_CHECK(reader.Information().FileSize() == total);
  }

  // Everything listed extracts exactly, whether or not the whole package was
  // accepted; one past the end is refused.
  std::string extracted;
  for (unsigned i = 0; i < reader.InnerFileCount(); ++i) {
    QV_FUZZ_CHECK(reader.ExtractFile(i, destinationPath));
    QV_FUZZ_CHECK(upgrader::utils::ReadFileBytes(destinationPath, extracted));
    QV_FUZZ_CHECK(extracted.size() == reader.InnerFileAt(i).FileSize());
    QV_FUZZ_CHECK(
        std::memcmp(extracted.data(), data + reader.PayloadOffsets()[i], extracted.size()) == 0);
  }
  QV_FUZZ_CHECK(
      !reader.ExtractFile(static_cast<unsigned>(reader.InnerFileCount()), destinationPath));
  ::unlink(destinationPath.c_str());
}

}  // namespace qv::fuzz
