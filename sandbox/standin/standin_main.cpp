// One binary, several programs: which one runs is chosen by the name the
// binary was started under (the link's name in /proc/self/exe, since the
// copies are hard links; argv[0] when that cannot be read).
#include <unistd.h>

#include <cstring>
#include <string>

#include "sandbox/standin/stand_ins.h"

namespace {

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string InvokedName(char** argv) {
  char buffer[4096];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length > 0) {
    const std::string name = BaseName(std::string(buffer, static_cast<size_t>(length)));
    if (name == "pkill" || name == "watchdog" || name == "sh") return name;
  }
  return argv[0] != nullptr ? BaseName(argv[0]) : std::string("sh");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = InvokedName(argv);
  if (name == "pkill") return qv::sandbox::standin::RunPkill(argc, argv);
  if (name == "watchdog") return qv::sandbox::standin::RunWatchdog(argc, argv);
  return qv::sandbox::standin::RunShellRecorder(argc, argv);
}
