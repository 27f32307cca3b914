// What an upgrader program file is, read from the file without running it:
// its architecture, whether it is linked statically, and, for a signing
// build, the key ids it trusts, its minimum security version and its device
// class, from the build note the build writes into it
// (cmake/QvBuildNote.cmake). Shared by `upgrade-package upgrader-info` and
// the rehearsal's program line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::tools {

// The build note: owner name and type of the ELF note in ".note.qv.build".
constexpr char kBuildNoteOwner[] = "QvUpgrader";
constexpr uint32_t kBuildNoteType = 1;

struct ProgramFacts {
  std::string architecture;  // "ARM 32-bit", "x86-64", ...
  unsigned machine = 0;      // e_machine
  bool elf64 = false;
  bool statically = false;  // no ELF interpreter
  bool signingBuild = false;
  std::vector<std::string> trustedKeyIds;  // 16 hex digits each, in key order
  std::optional<uint32_t> minimumSecurityVersion;
  std::optional<std::string> deviceClass;
  // What the program keeps on the device: a signing build's stored floor
  // ("" when it has none), the outcome record, and whether a default build
  // gives the validator the facts; unset when the note does not say.
  std::optional<std::string> securityVersionFile;
  std::optional<std::string> outcomeFile;
  bool validatorFacts = false;

  bool IsArm32() const;
};

// Reads the program file at `path`. True with `facts` set; false with
// `error` set when it cannot be read, is not a regular file, is not an ELF
// executable, or carries a build note that is damaged.
bool ReadProgramFacts(const std::string& path, ProgramFacts& facts, std::string& error);

// The same from the file's bytes; `name` is used in the error texts.
bool ParseProgramFacts(const std::string& bytes, const std::string& name, ProgramFacts& facts,
                       std::string& error);

// One line: "ARM 32-bit, static, signing build (trusts 1a2b..., 9a8b...;
// minimum security version 5; device class gw; stored floor
// /etc/upgrade_security_version)" or "x86-64, dynamic, default build (no
// trusted keys)", with "; outcome record PATH" and, for a default build,
// "; validator facts" when the build keeps them.
std::string DescribeProgram(const ProgramFacts& facts);

}  // namespace qv::tools
