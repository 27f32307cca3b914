#include "tools/rehearse/package_problems.h"

#include <cstdint>

#include "package/package_format.h"
#include "tools/upgrade_package/device_checks.h"

namespace qv::tools::rehearse {

namespace {

namespace format = qv::upgradeFile::format;

uint32_t BigEndian32(const std::string& bytes, uint64_t offset) {
  uint32_t value = 0;
  for (uint64_t i = 0; i < 4; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(offset + i)]);
  }
  return value;
}

}  // namespace

std::vector<std::string> PackageProblems(const std::string& bytes) {
  if (bytes.size() < format::kHeaderSize) return {};
  const uint64_t outerSize = BigEndian32(bytes, format::kOuterFileSizeOffset);
  std::vector<uint64_t> sizes;
  uint64_t validatorOffset = 0;
  uint64_t offset = format::kHeaderSize;
  uint64_t payloads = 0;
  do {
    if (offset + format::kHeaderSize > bytes.size()) return {};
    const uint64_t size = BigEndian32(bytes, offset + format::kInnerFileSizeOffset);
    offset += format::kHeaderSize;
    if (sizes.size() == qv::tools::kValidatorPosition) validatorOffset = offset;
    sizes.push_back(size);
    offset += size;
    payloads += size;
  } while (payloads < outerSize);
  if (payloads != outerSize || offset > bytes.size()) return {};
  // The walk above found every payload inside `bytes`.
  std::string validator;
  if (sizes.size() > qv::tools::kValidatorPosition) {
    validator = bytes.substr(static_cast<std::size_t>(validatorOffset),
                             static_cast<std::size_t>(sizes[qv::tools::kValidatorPosition]));
  }
  qv::tools::DeviceFindings findings;
  std::string error;
  qv::tools::CheckDeviceNeeds(sizes, qv::tools::MemoryPayloadReader(validator), findings, error);
  std::vector<std::string> problems = findings.errors;
  problems.insert(problems.end(), findings.warnings.begin(), findings.warnings.end());
  return problems;
}

std::string PackageNameWarning(const std::string& name) {
  if (name.size() <= kLongestWholePackageName) return "";
  return "the name is " + std::to_string(name.size()) +
         " characters: the upgrader cuts its path to /tmp/ramdisk//" +
         name.substr(0, kLongestWholePackageName) + " (" +
         std::to_string(kLongestWholePackageName) +
         " characters at most are kept) and cannot open the package";
}

}  // namespace qv::tools::rehearse
