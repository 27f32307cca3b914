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
  std::string validatorHead;
  uint64_t offset = format::kHeaderSize;
  uint64_t payloads = 0;
  do {
    if (offset + format::kHeaderSize > bytes.size()) return {};
    const uint64_t size = BigEndian32(bytes, offset + format::kInnerFileSizeOffset);
    offset += format::kHeaderSize;
    if (sizes.size() == qv::tools::kValidatorPosition && offset <= bytes.size()) {
      validatorHead = bytes.substr(
          static_cast<std::size_t>(offset),
          static_cast<std::size_t>(std::min<uint64_t>(size, qv::tools::kValidatorHeadSize)));
    }
    sizes.push_back(size);
    offset += size;
    payloads += size;
  } while (payloads < outerSize);
  if (payloads != outerSize || offset > bytes.size()) return {};
  std::vector<std::string> problems = qv::tools::DeviceProblems(sizes, validatorHead);
  for (const std::string& warning : qv::tools::DeviceWarnings(sizes)) problems.push_back(warning);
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
