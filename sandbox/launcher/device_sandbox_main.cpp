// device-sandbox: runs one program in a throwaway device and prints what it
// did. See UsageText() for the options.
#include <iostream>
#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"
#include "sandbox/launcher/launcher_options.h"
#include "sandbox/launcher/result_printer.h"

int main(int argc, char** argv) {
  using namespace qv::sandbox;
  launcher::LauncherOptions options;
  std::string error;
  // Options are parsed before anything is set up, so a usage error or --help ends without a
  // device.
  if (!launcher::ParseLauncherOptions(std::vector<std::string>(argv + 1, argv + argc), options,
                                      error)) {
    std::cerr << "device-sandbox: " << error << "\n(see device-sandbox --help)\n";
    return 2;
  }
  if (options.help) {
    std::cout << launcher::UsageText();
    return 0;
  }
  RunResult result;
  if (!RunProgram(options.layout, options.program, result, error)) {
    std::cerr << "device-sandbox: the device could not be set up: " << error << "\n";
    return 1;
  }
  // The result goes to standard output and the messages above to standard error, so JSON can be
  // piped on unmixed. The program's own status is part of the result and does not change the
  // status returned here.
  std::cout << (options.json ? launcher::FormatJson(result, options.fullTree)
                             : launcher::FormatReport(result, options.fullTree));
  return 0;
}
