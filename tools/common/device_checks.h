// What the device needs of a package beyond its format.
//
// A package can be well formed and still not install: the device extracts
// positions 2, 3 and 4 (validator, kernel image, file-system database), so
// it needs at least 5 inner files; it moves those three into its 30M RAM
// disk, where each file takes whole 4 KiB pages; and it runs position 2, so
// that must be a script whose "#!" line names an interpreter the device's
// busybox provides, or an ELF executable for 32-bit ARM, EABI, soft float,
// for no CPU above ARMv5TE and no FPU. These checks are the tool's, not the
// device's: the device finds out only by failing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/device_layout.h"

namespace qv::tools {

// The device's figures (device/device_layout.h).
constexpr std::size_t kDeviceInnerFiles = qv::upgrader::layout::kInnerFilesNeeded;
constexpr std::size_t kValidatorPosition = qv::upgrader::layout::kValidatorPosition;
constexpr uint64_t kDeviceRamDiskBytes = qv::upgrader::layout::kRamDiskBytes;
// What the space stage guarantees free on the device's "/" (25 MiB), where
// positions 2, 3 and 4 are extracted before they move to the RAM disk.
constexpr uint64_t kDeviceGuaranteedFreeBytes = qv::upgrader::layout::kFreeSpaceRequired;

// What the device uses the inner file at `position` for: "validator",
// "kernel image", "file-system database", or "unused".
std::string InnerFileUse(std::size_t position);

// Reads up to `length` bytes at `offset` of one inner file's payload into
// `bytes` (fewer at the payload's end). False with `error` set when the
// bytes cannot be read.
using PayloadReader = std::function<bool(uint64_t offset, std::size_t length, std::string& bytes,
                                         std::string& error)>;

// The payload of `size` bytes at `offset` of the file at `path`.
PayloadReader FilePayloadReader(const std::string& path, uint64_t offset, uint64_t size);
// A payload held in memory; `payload` must outlive the reader.
PayloadReader MemoryPayloadReader(const std::string& payload);

// The findings, one sentence each. Errors keep the device from installing
// the package; warnings are what may still go wrong on a device.
struct DeviceFindings {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Checks a package with inner files of `sizes` (in position order) whose
// validator payload `validator` reads (not called with fewer than 3 inner
// files). False with `error` set when the validator cannot be read.
bool CheckDeviceNeeds(const std::vector<uint64_t>& sizes, const PayloadReader& validator,
                      DeviceFindings& findings, std::string& error);

}  // namespace qv::tools
