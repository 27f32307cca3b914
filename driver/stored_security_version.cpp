/*
 * Keeps one number in a file across runs, read at most once and raised after an install.
 * StoredFloor triggers Read on its first call, and StoreInstalled compares against the value
 * cached then, so it does nothing until a read has been attempted. Writing leaves the cached value
 * alone, so Stored keeps giving what was read.
 */
#include "driver/stored_security_version.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "driver/run_log.h"
#include "fileutil/descriptor_io.h"
#include "fileutil/unique_fd.h"

namespace qv::upgrader {

namespace {

// Longer than any stored value ("4294967295\n"), so that more is seen.
constexpr std::size_t kReadLimit = 16;
constexpr std::size_t kReasonBytes = 320;

}  // namespace

// Sets `parsed` only on success; Read relies on this when it passes the member `value` itself.
bool ParseStoredSecurityVersion(const char* bytes, std::size_t length, uint32_t& parsed) {
  if (length < 2 || bytes[length - 1] != '\n') return false;
  const std::size_t digits = length - 1;
  // At most ten digits keep the 64-bit sum from overflowing: 9999999999 still fits and is refused
  // by the range check below. A leading zero passes only in "0\n".
  if (digits > 10 || (bytes[0] == '0' && digits != 1)) return false;
  uint64_t number = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return false;
    number = number * 10 + static_cast<uint64_t>(bytes[i] - '0');
  }
  if (number > 4294967295u) return false;
  parsed = static_cast<uint32_t>(number);
  return true;
}

StoredSecurityVersion::StoredSecurityVersion(const std::string& path)
    : enabled(!path.empty()), file(path) {}

bool StoredSecurityVersion::StoredFloor(uint32_t& floor) {
  if (!enabled) return false;
  if (!read) Read();
  return Stored(floor);
}

bool StoredSecurityVersion::Stored(uint32_t& stored) const {
  if (!usable) return false;
  stored = value;
  return true;
}

void StoredSecurityVersion::Read() {
  // Set before anything can fail, so a failed read is not repeated and StoreInstalled may still
  // replace the file.
  read = true;
  char reason[kReasonBytes];
  if (!file.DirectoryIsOwn(reason, sizeof reason)) {
    LogRunLine(LOG_ERR, "Stored security version in %s is unusable: %s\n", file.Path().c_str(),
               reason);
    return;
  }
  // A store cut short by a power cut leaves this; it goes on every read.
  file.RemoveLeftover();
  const char* wrong = nullptr;
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes it fail on a symbolic
  // link.
  utils::UniqueFd fd(::open(file.Path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  char bytes[kReadLimit];
  std::size_t length = 0;
  struct stat status;
  if (!fd.Valid()) {
    if (errno == ENOENT) return;  // none stored: the compiled floor alone
    wrong = std::strerror(errno);
  } else if (::fstat(fd.Get(), &status) != 0) {
    wrong = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    wrong = "not a regular file";
  } else {
    if (!utils::ReadUpTo(fd.Get(), bytes, sizeof bytes, length)) wrong = std::strerror(errno);
    if (wrong == nullptr && !ParseStoredSecurityVersion(bytes, length, value)) {
      wrong = "not a decimal number from 0 to 4294967295 and a line end";
    }
  }
  if (wrong != nullptr) {
    LogRunLine(LOG_ERR, "Stored security version in %s is unusable: %s\n", file.Path().c_str(),
               wrong);
    return;
  }
  usable = true;
}

void StoredSecurityVersion::StoreInstalled(uint32_t version) {
  // With 7 stored, 6 and 7 return here and 8 is written; with no usable value, even 0 is written.
  if (!enabled || !read || (usable && version <= value)) return;
  // These lines are not the run's outcome: they are logged past its record.
  char reason[kReasonBytes];
  if (!file.DirectoryIsOwn(reason, sizeof reason)) {
    syslog(LOG_ERR, "Unable to store the security version in %s: %s\n", file.Path().c_str(),
           reason);
    return;
  }
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(version));
  if (!file.Write(text, static_cast<std::size_t>(length), 0644)) {
    syslog(LOG_ERR, "Unable to store the security version in %s: %s\n", file.Path().c_str(),
           std::strerror(errno));
  }
}

}  // namespace qv::upgrader
