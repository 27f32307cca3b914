// What a rehearsal sets up: the options of the rehearse command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::tools::rehearse {

struct RehearsalOptions {
  std::string packagePath;                     // empty: build the demo package
  std::string packageName = "ud-upgrade.pkg";  // its name in /tmp/ramdisk/
  std::optional<uint64_t> freeSpaceBytes;      // on "/"; unset: plenty
  std::optional<std::string> kernelVersion;    // the whole "/proc/version" text
  unsigned logsPerSource = 0;
  uint64_t logSizeBytes = 1 << 20;
  bool leftovers = false;
  uint64_t leftoverSizeBytes = 1 << 20;
  int validatorStatus = 0;  // the demo package's validator
  std::vector<uint64_t> corruptOffsets;
  bool withFeeder = true;
  std::string upgraderPath;
  unsigned timeoutSeconds = 60;
  bool help = false;
};

// The help text of the rehearse command.
const char* RehearseHelp();

// Parses the arguments after the program's name. True with `options` set;
// false with `error` set (a usage error).
bool ParseRehearsalOptions(const std::vector<std::string>& arguments, RehearsalOptions& options,
                           std::string& error);

// The "/proc/version" text for --kernel: TEXT itself when it is a whole
// "Linux version ..." line, otherwise such a line around the release TEXT.
std::string KernelVersionText(const std::string& text);

}  // namespace qv::tools::rehearse
