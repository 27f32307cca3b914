// The board's `watchdog` utility, as the upgrader's hand-off needs it on a
// device: "watchdog DEVICE -T SECONDS" sets the watchdog's time-out, restarts
// its count and exits, leaving the watchdog armed. It closes the device
// without the magic close ('V'), so the kernel keeps the watchdog running and
// the board resets SECONDS later unless someone else feeds it.
//
// Busybox's watchdog is no substitute: with the same command line it stays as
// a daemon that feeds the device every SECONDS/2 and the board never resets.
//
// A watchdog device opens for one process at a time, and the feeder that the
// hand-off has just killed may still hold it for a moment: a busy device is
// tried again for up to 3 seconds.
//
// Exit status: 0 armed, 1 the device could not be armed, 2 a usage error.
#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fileutil/system_error.h"

namespace {

using qv::upgrader::utils::SystemErrorText;

constexpr const char* kUsage = "usage: watchdog DEVICE -T SECONDS";
constexpr int kBusyTries = 60;
constexpr long kBusyPauseNs = 50L * 1000 * 1000;

// Reads a time-out of 1 to 65535 seconds in plain decimal.
bool ParseSeconds(const char* text, int* seconds) {
  if (text == nullptr || *text < '1' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 65535) return false;
  *seconds = static_cast<int>(value);
  return true;
}

// Takes DEVICE and -T SECONDS (also -TSECONDS), in either order.
bool ParseArguments(int argc, char** argv, std::string* device, int* seconds) {
  bool haveDevice = false;
  bool haveSeconds = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "-T") {
      if (haveSeconds || !ParseSeconds(i + 1 < argc ? argv[i + 1] : nullptr, seconds)) {
        return false;
      }
      haveSeconds = true;
      ++i;
    } else if (argument.rfind("-T", 0) == 0) {
      if (haveSeconds || !ParseSeconds(argv[i] + 2, seconds)) return false;
      haveSeconds = true;
    } else if (!argument.empty() && argument[0] != '-' && !haveDevice) {
      *device = argument;
      haveDevice = true;
    } else {
      return false;
    }
  }
  return haveDevice && haveSeconds;
}

// Opens the device, waiting while another process holds it. Returns the
// descriptor, or -1 with error set.
int OpenDevice(const std::string& device, std::string* error) {
  for (int tries = 1;; ++tries) {
    const int fd = open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EBUSY || tries == kBusyTries) {
      *error = SystemErrorText("open ", device, errno);
      return -1;
    }
    const timespec pause{0, kBusyPauseNs};
    nanosleep(&pause, nullptr);
  }
}

// Sets the time-out and restarts the count. On false, error holds why; the
// device may then be running with its earlier time-out.
bool Arm(int fd, const std::string& device, int seconds, int* armed, std::string* error) {
  int options = WDIOS_ENABLECARD;
  // A driver that cannot be enabled on request is running once opened.
  if (ioctl(fd, WDIOC_SETOPTIONS, &options) != 0 && errno != EINVAL && errno != ENOTTY) {
    *error = SystemErrorText("enable ", device, errno);
    return false;
  }
  int timeout = seconds;
  if (ioctl(fd, WDIOC_SETTIMEOUT, &timeout) != 0) {
    *error = SystemErrorText("set the time-out of ", device, errno);
    return false;
  }
  if (ioctl(fd, WDIOC_KEEPALIVE, nullptr) != 0) {
    *error = SystemErrorText("restart ", device, errno);
    return false;
  }
  // The driver may round the time-out; it answers with the one it took.
  *armed = timeout;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string device;
  int seconds = 0;
  if (!ParseArguments(argc, argv, &device, &seconds)) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  std::string error;
  const int fd = OpenDevice(device, &error);
  if (fd < 0) {
    std::fprintf(stderr, "watchdog: %s\n", error.c_str());
    return 1;
  }
  int armed = 0;
  const bool ok = Arm(fd, device, seconds, &armed, &error);
  // Closed without the magic character: the watchdog stays armed.
  close(fd);
  if (!ok) {
    std::fprintf(stderr, "watchdog: %s\n", error.c_str());
    return 1;
  }
  std::printf("watchdog: %s armed, time-out %d s\n", device.c_str(), armed);
  return 0;
}
