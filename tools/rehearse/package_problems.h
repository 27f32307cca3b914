// What a rehearsal can tell beforehand about the package it puts on the
// device: what keeps the device from installing it (the packaging tool's
// device checks), and whether the upgrader will find it under its name.
#pragma once

#include <string>
#include <vector>

namespace qv::tools::rehearse {

// The longest package name the upgrader opens whole: it builds the path
// "/tmp/ramdisk//NAME" in a buffer of 32 bytes.
constexpr std::size_t kLongestWholePackageName = 17;

// The device-check problems of the package `bytes`, walked as the device
// walks them, followed by the device-check warnings (positions 2-4 over what
// the device guarantees free on "/"). Empty when the device can install it, and also when the bytes
// are not a well-formed package: the upgrader's own verdict tells that.
std::vector<std::string> PackageProblems(const std::string& bytes);

// The payloads of the inner files of the package `bytes`, in position
// order, walked as the device walks them. False when the bytes are not a
// well-formed walk (the upgrader's own verdict tells why).
bool InnerPayloads(const std::string& bytes, std::vector<std::string>& payloads);

// True when `program` (a validator's bytes) is an ELF program for 32-bit ARM.
bool IsArmProgram(const std::string& program);

// The warning for a package name the upgrader cuts, or "" when it is whole.
std::string PackageNameWarning(const std::string& name);

}  // namespace qv::tools::rehearse
