/*
 * Samples a byte count on a background thread and redraws one terminal line about every 200 ms
 * until the object is destroyed. The constructor starts the thread only for a large total on a
 * terminal. The destructor sets `stop` under the mutex, wakes and joins the thread, and only then
 * erases the line, so no later draw can bring it back.
 */
#include "tools/common/progress_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "fileutil/descriptor_io.h"

namespace qv::tools {

namespace {

constexpr auto kInterval = std::chrono::milliseconds(200);

// A failed write loses the line, nothing else.
void WriteToTerminal(const std::string& text) {
  static_cast<void>(qv::upgrader::utils::WriteAll(STDERR_FILENO, text));
}

std::string Line(const std::string& label, uint64_t done, uint64_t total) {
  // A sampler may overshoot, and the line should not pass 100%. `total` is not zero here, since
  // small totals start no thread.
  if (done > total) done = total;
  char text[128];
  std::snprintf(text, sizeof text, ": %3u%% (%.1f of %.1f MiB)",
                static_cast<unsigned>(done * 100 / total), static_cast<double>(done) / (1 << 20),
                static_cast<double>(total) / (1 << 20));
  // Carriage return, the line, then erase what a longer earlier line left.
  return "\r" + label + text + "\033[K";
}

}  // namespace

ProgressLine::ProgressLine(const std::string& lineLabel, uint64_t totalBytes,
                           std::function<uint64_t()> sampler)
    : label(lineLabel), total(totalBytes), sample(std::move(sampler)) {
  if (total <= kProgressThreshold || ::isatty(STDERR_FILENO) != 1) return;
  thread = std::thread([this] { Run(); });
}

ProgressLine::~ProgressLine() {
  if (!thread.joinable()) return;
  {
    // Without the lock, the change could fall between Run's test and its sleep, and the wake-up
    // would be missed.
    const std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  stopped.notify_all();
  thread.join();
  WriteToTerminal("\r\033[K");
}

void ProgressLine::Run() {
  // The first line at once, so that even a short run shows what it is doing.
  std::unique_lock<std::mutex> lock(mutex);
  do {
    WriteToTerminal(Line(label, sample(), total));
  } while (!stopped.wait_for(lock, kInterval, [this] { return stop; }));
}

uint64_t BytesInDirectory(const std::string& directory) {
  uint64_t total = 0;
  DIR* handle = ::opendir(directory.c_str());
  if (handle == nullptr) return 0;
  while (const dirent* entry = ::readdir(handle)) {
    struct stat status {};
    // Symbolic links are not followed, so what they point to is not counted.
    if (::fstatat(::dirfd(handle), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode)) {
      total += static_cast<uint64_t>(status.st_size);
    }
  }
  ::closedir(handle);
  return total;
}

uint64_t FileBytes(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

}  // namespace qv::tools
