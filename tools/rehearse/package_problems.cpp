/*
 * Splits a package into its inner payloads by following the size fields in its headers, then
 * passes the payload sizes and the validator's bytes to the shared device checks. Bytes that do
 * not walk cleanly give no problems at all, so an empty result is not proof of a good package.
 */
#include "tools/rehearse/package_problems.h"

#include <cstdint>

#include "package/package_format.h"
#include "tools/common/device_checks.h"
#include "tools/common/elf_identification.h"

namespace qv::tools::rehearse {

namespace {

namespace format = qv::upgradeFile::format;

// The 32-bit number at `offset` of `bytes`, decoded as the reader decodes
// it; the caller has checked that the four bytes are there.
uint32_t NumberAt(const std::string& bytes, uint64_t offset) {
  return format::DecodeBigEndian32(reinterpret_cast<const unsigned char*>(bytes.data()) +
                                   static_cast<std::size_t>(offset));
}

}  // namespace

bool InnerPayloads(const std::string& bytes, std::vector<std::string>& payloads) {
  if (bytes.size() < format::kHeaderSize) return false;
  const uint64_t outerSize = NumberAt(bytes, format::kOuterFileSizeOffset);
  std::vector<std::string> found;
  uint64_t offset = format::kHeaderSize;
  uint64_t total = 0;
  // The body runs before the total is tested, so even an outer size of 0 needs one inner header.
  do {
    if (offset + format::kHeaderSize > bytes.size()) return false;
    const uint64_t size = NumberAt(bytes, offset + format::kInnerFileSizeOffset);
    offset += format::kHeaderSize;
    // The check above keeps `offset` within the bytes, so this subtraction cannot wrap below zero.
    if (size > bytes.size() - offset) return false;
    found.push_back(bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
    offset += size;
    total += size;
  } while (total < outerSize);
  // The sizes must add up exactly: inner files of 60 and 50 under an outer size of 100 stop at 110
  // and are refused. `payloads` is untouched on every failure.
  if (total != outerSize) return false;
  payloads = std::move(found);
  return true;
}

bool IsArmProgram(const std::string& program) {
  return qv::tools::elf::Identify(program).IsArm32();
}

std::vector<std::string> PackageProblems(const std::string& bytes) {
  std::vector<std::string> payloads;
  if (!InnerPayloads(bytes, payloads)) return {};
  std::vector<uint64_t> sizes;
  for (const std::string& payload : payloads) sizes.push_back(payload.size());
  // A package too short to have a validator is checked with an empty one.
  const std::string validator = payloads.size() > qv::tools::kValidatorPosition
                                    ? payloads[qv::tools::kValidatorPosition]
                                    : std::string();
  qv::tools::DeviceFindings findings;
  std::string error;
  qv::tools::CheckDeviceNeeds(sizes, qv::tools::MemoryPayloadReader(validator), findings, error);
  std::vector<std::string> problems = findings.errors;
  problems.insert(problems.end(), findings.warnings.begin(), findings.warnings.end());
  return problems;
}

std::string PackageNameWarning(const std::string& name) {
  // "/tmp/ramdisk//" takes 14 of the 32 bytes and the closing NUL one, which leaves 17 for the
  // name.
  if (name.size() <= kLongestWholePackageName) return "";
  return "the name is " + std::to_string(name.size()) +
         " characters: the upgrader cuts its path to /tmp/ramdisk//" +
         name.substr(0, kLongestWholePackageName) + " (" +
         std::to_string(kLongestWholePackageName) +
         " characters at most are kept) and cannot open the package";
}

}  // namespace qv::tools::rehearse
