/*
 * Judges, from inner-file sizes and a few leading bytes, whether a package suits what the device
 * does with it. ReadHead fetches those bytes; DeviceProblems hands them to ValidatorProblem and
 * adds up page-rounded sizes for the RAM disk, while DeviceWarnings adds up the plain sizes for
 * the extraction space. No state is kept between calls, so the caller must pass the head that
 * belongs to the file at position 2 of the same sizes.
 */
#include "tools/upgrade_package/device_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"

namespace qv::tools {

namespace {

constexpr uint64_t kPageSize = 4096;
constexpr unsigned char kElfMagic[] = {0x7f, 'E', 'L', 'F'};
constexpr unsigned kElfClass32 = 1;
constexpr unsigned kElfLittleEndian = 1;
constexpr unsigned kElfExecutable = 2;
constexpr unsigned kElfSharedObject = 3;  // also a position-independent executable
constexpr unsigned kElfMachineArm = 40;

std::string Validator() { return "the validator (position 2)"; }

std::string MachineName(unsigned machine) {
  switch (machine) {
    case 3:
      return "x86";
    case 62:
      return "x86-64";
    case 183:
      return "64-bit ARM";
    default:
      return "machine " + std::to_string(machine);
  }
}

// Empty when the head is that of a program the device can run.
std::string ValidatorProblem(const std::string& head) {
  // A head is empty only for an empty file here, since ReadHead reports a failed read separately.
  if (head.empty()) return Validator() + " is empty: the device cannot run it";
  // Scripts are accepted before any length check, so one shorter than kValidatorHeadSize still
  // passes.
  if (head.compare(0, 2, "#!") == 0) return "";
  // Reads past the end give 0, which matches no byte of kElfMagic, so a head of two or three bytes
  // is refused as not runnable instead of being read out of bounds. The cast keeps bytes from 0x80
  // up from turning negative.
  const auto byte = [&head](std::size_t i) {
    return i < head.size() ? static_cast<unsigned char>(head[i]) : 0u;
  };
  for (std::size_t i = 0; i < sizeof kElfMagic; ++i) {
    if (byte(i) != kElfMagic[i]) {
      return Validator() + " is not a runnable program: it begins with neither \"#!\" nor an " +
             "ELF header";
    }
  }
  // From here on, bytes 4 to 19 are known to be present.
  if (head.size() < kValidatorHeadSize) return Validator() + " is a truncated ELF file";
  if (byte(4) != kElfClass32) {
    return Validator() + " is a 64-bit ELF file: the device runs 32-bit ARM programs";
  }
  if (byte(5) != kElfLittleEndian) {
    return Validator() + " is a big-endian ELF file: the device runs little-endian 32-bit ARM";
  }
  // Both 16-bit fields are read low byte first, which is right only because big-endian files were
  // turned away above. Bytes 0x28 0x00 at 18 and 19 give machine 40.
  const unsigned type = byte(16) | byte(17) << 8;
  if (type != kElfExecutable && type != kElfSharedObject) {
    return Validator() + " is an ELF file but not an executable (type " + std::to_string(type) +
           ")";
  }
  const unsigned machine = byte(18) | byte(19) << 8;
  if (machine != kElfMachineArm) {
    return Validator() + " is an ELF executable for " + MachineName(machine) +
           ", not for 32-bit ARM";
  }
  return "";
}

// Rounds up to whole pages: 1 and 4096 give 4096, 4097 gives 8192, and 0 stays 0.
uint64_t Pages(uint64_t size) { return (size + kPageSize - 1) / kPageSize * kPageSize; }

}  // namespace

std::string InnerFileUse(std::size_t position) {
  switch (position) {
    case 2:
      return "validator";
    case 3:
      return "kernel image";
    case 4:
      return "file-system database";
    default:
      return "";
  }
}

std::vector<std::string> DeviceProblems(const std::vector<uint64_t>& sizes,
                                        const std::string& validatorHead) {
  std::vector<std::string> problems;
  if (sizes.size() < kDeviceInnerFiles) {
    problems.push_back(std::to_string(sizes.size()) +
                       (sizes.size() == 1 ? " inner file" : " inner files") +
                       ": the device needs " + std::to_string(kDeviceInnerFiles));
  }
  // Independent of the count check: three inner files give the count problem and still have their
  // validator examined, while two have no validator to judge.
  if (sizes.size() > kValidatorPosition) {
    const std::string problem = ValidatorProblem(validatorHead);
    if (!problem.empty()) problems.push_back(problem);
  }
  uint64_t ramDisk = 0;
  for (std::size_t position = kValidatorPosition;
       position < sizes.size() && position < kDeviceInnerFiles; ++position) {
    ramDisk += Pages(sizes[position]);
  }
  // A sum equal to the limit of 31457280 bytes still fits.
  if (ramDisk > kDeviceRamDiskBytes) {
    problems.push_back("positions 2, 3 and 4 need " + std::to_string(ramDisk) +
                       " bytes of the RAM disk (in 4 KiB pages): the device's holds " +
                       std::to_string(kDeviceRamDiskBytes) + " (30M)");
  }
  return problems;
}

std::vector<std::string> DeviceWarnings(const std::vector<uint64_t>& sizes) {
  uint64_t extracted = 0;
  for (std::size_t position = kValidatorPosition;
       position < sizes.size() && position < kDeviceInnerFiles; ++position) {
    extracted += sizes[position];
  }
  if (extracted <= kDeviceGuaranteedFreeBytes) return {};
  return {"positions 2-4 need " + std::to_string(extracted) + " bytes; the device guarantees " +
          std::to_string(kDeviceGuaranteedFreeBytes) + " free on / for their extraction"};
}

bool ReadHead(const std::string& path, uint64_t offset, uint64_t length, std::string& head,
              std::string& error) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const qv::upgrader::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  char buffer[kValidatorHeadSize];
  const std::size_t wanted =
      length < sizeof buffer ? static_cast<std::size_t>(length) : sizeof buffer;
  const ssize_t got =
      fd.Valid() ? ::pread(fd.Get(), buffer, wanted, static_cast<off_t>(offset)) : -1;
  if (got < 0) {
    // errno is read while fd is still open, before its destructor can make another system call.
    error = qv::upgrader::utils::SystemErrorText("Couldn't read ", path, errno);
    return false;
  }
  // Fewer bytes than wanted is not an error: the head is then just shorter, and a length of 0
  // gives an empty one.
  head.assign(buffer, static_cast<std::size_t>(got));
  return true;
}

}  // namespace qv::tools
