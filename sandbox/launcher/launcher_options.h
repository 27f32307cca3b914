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

// Parses `arguments` (without the launcher's own name): options up to the
// program, then the program and its own arguments. False with `error` set on
// a usage error (an unknown option, a bad value, no program).
bool ParseLauncherOptions(const std::vector<std::string>& arguments, LauncherOptions& options,
                          std::string& error);

// Adds the device described by the JSON text to `layout` (see UsageText for
// the fields). False with `error` set when the text is not such a device.
bool ParseSpecJson(const std::string& text, DeviceLayout& layout, std::string& error);

}  // namespace qv::sandbox::launcher
