// What the device needs of a package beyond its format.
//
// A package can be well formed and still not install: the device extracts
// positions 2, 3 and 4 (validator, kernel image, file-system database), so
// it needs at least 5 inner files; it moves those three into its 30M RAM
// disk, where each file takes whole 4 KiB pages; and it runs position 2, so
// that must be a script ("#!") or an ELF executable for 32-bit ARM. These
// checks are the tool's, not the device's: the device finds out only by
// failing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::tools {

constexpr std::size_t kDeviceInnerFiles = 5;
constexpr std::size_t kValidatorPosition = 2;
constexpr uint64_t kDeviceRamDiskBytes = 30ull << 20;
// Enough of the validator's first bytes for the ELF identification, type and machine.
constexpr std::size_t kValidatorHeadSize = 20;

// What the device uses the inner file at `position` for: "validator",
// "kernel image", "file-system database", or "" for nothing.
std::string InnerFileUse(std::size_t position);

// The problems, one sentence each, that keep the device from installing a
// package with inner files of `sizes` (in position order) whose validator
// begins with `validatorHead` (its first kValidatorHeadSize bytes, or all of
// it when shorter). Empty when the device can install it.
std::vector<std::string> DeviceProblems(const std::vector<uint64_t>& sizes,
                                        const std::string& validatorHead);

// What the space stage guarantees free on the device's "/" (25 MiB), where
// positions 2, 3 and 4 are extracted before they move to the RAM disk.
constexpr uint64_t kDeviceGuaranteedFreeBytes = 26214400;

// Warnings, one sentence each, about a package with inner files of `sizes`
// that the device may or may not install, depending on what it has beyond
// its guarantees: positions 2-4 over kDeviceGuaranteedFreeBytes ("positions
// 2-4 need N bytes; the device guarantees 26214400 free on / for their
// extraction"). Never a reason to refuse the package.
std::vector<std::string> DeviceWarnings(const std::vector<uint64_t>& sizes);

// Reads the first bytes (kValidatorHeadSize at most, and no more than
// `length`) of the `length` bytes at `offset` of the file at `path` into
// `head`. False with `error` set when the file cannot be read.
bool ReadHead(const std::string& path, uint64_t offset, uint64_t length, std::string& head,
              std::string& error);

}  // namespace qv::tools
