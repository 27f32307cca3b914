// The device-sandbox launcher's command line: a device declared by options
// and/or a JSON layout file, and the program to run in it.
#pragma once

#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"

namespace qv::sandbox::launcher {

struct LauncherOptions {
  DeviceLayout layout;
  ProgramRun program;
  bool json = false;
  bool fullTree = false;
  bool help = false;
};

// The usage text printed by --help.
std::string UsageText();

// Parses `arguments` (without the launcher's own name). False with `error`
// set on a usage error.
bool ParseLauncherOptions(const std::vector<std::string>& arguments, LauncherOptions& options,
                          std::string& error);

// Adds the device described by the JSON text to `layout` (see UsageText for
// the fields). False with `error` set when the text is not such a device.
bool ParseSpecJson(const std::string& text, DeviceLayout& layout, std::string& error);

// "123", "4096K", "30M", "5G" (binary multiples) as bytes.
bool ParseByteCount(const std::string& text, uint64_t& bytes);

}  // namespace qv::sandbox::launcher
