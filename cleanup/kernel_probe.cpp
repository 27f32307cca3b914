#include "cleanup/kernel_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <string_view>

#include "fileutil/unique_fd.h"

namespace qv::upgrader::cleanup::utils {
namespace {

constexpr const char* kProcVersionPath = "/proc/version";
constexpr size_t kVersionTextCapacity = 128;

}  // namespace

bool MatchesKernelVersion(const std::string& version, bool& matches) {
  qv::upgrader::utils::UniqueFd file(::open(kProcVersionPath, O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    std::cout << "Unable to open /proc/version" << std::endl;
    return false;
  }
  // One read only: the release is at the start of the text, and the kernel
  // hands the whole (short) text over in the first read.
  std::array<char, kVersionTextCapacity> buffer{};
  const ssize_t length = ::read(file.Get(), buffer.data(), buffer.size());
  file.Close();
  if (length <= 0) {
    std::cout << "Unsuccessful read from /proc/version" << std::endl;
    return false;
  }
  const std::string_view text(buffer.data(), static_cast<size_t>(length));
  matches = text.find(version) != std::string_view::npos;
  return true;
}

}  // namespace qv::upgrader::cleanup::utils
