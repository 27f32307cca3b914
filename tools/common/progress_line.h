// Progress of a long command on the user's terminal.
//
// Large packages take a while to write, verify or extract, so while a
// ProgressLine lives a background thread shows, a few times a second, one
// line on standard error that it rewrites in place ("\r"):
//
//   verify big.pkg: 41% (290.3 of 708.0 MiB)
//
// and erases it when the object dies. It shows nothing at all for totals of
// 64 MiB or less, or when standard error is not a terminal, so that logs
// and pipes never see it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qv::tools {

constexpr uint64_t kProgressThreshold = 64ull << 20;

class ProgressLine {
 public:
  // `sample` tells how many of the `total` bytes are done; it is called
  // from the background thread.
  ProgressLine(const std::string& label, uint64_t total, std::function<uint64_t()> sample);
  ~ProgressLine();

  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  void Run();

  std::string label;
  uint64_t total;
  std::function<uint64_t()> sample;
  std::mutex mutex;
  std::condition_variable stopped;
  bool stop = false;
  std::thread thread;
};

// Samplers. The number of bytes in the regular files of `directory`.
uint64_t BytesInDirectory(const std::string& directory);
// The size of the file at `path`, 0 when there is none.
uint64_t FileBytes(const std::string& path);

}  // namespace qv::tools
