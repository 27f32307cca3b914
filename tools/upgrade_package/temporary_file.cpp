/*
 * Writes output under a hidden temporary name beside the destination and renames it over the
 * destination when complete. Create makes the file, records its path for both the object and the
 * signal handler, and sets its permissions. Commit flushes and renames it, while Remove deletes it
 * on failure or destruction. An empty `path` marks an object that owns no file, and `pendingSet`
 * tells the handler the same.
 */
#include "tools/upgrade_package/temporary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"

namespace qv::tools {

namespace {

using qv::upgrader::utils::SystemErrorText;
using qv::upgrader::utils::UniqueFd;

// The path the signal handler removes; empty when there is none. A plain
// array, since the handler may use nothing but async-signal-safe calls.
char pendingPath[4096];
volatile std::sig_atomic_t pendingSet = 0;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemovePendingAndDie(int signalNumber) {
  // unlink is async-signal-safe, and the flag keeps the handler from using a path that is no
  // longer pending.
  if (pendingSet) ::unlink(pendingPath);
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// The handlers stay installed after the first call; with `pendingSet` at 0 they just let the
// signal end the process.
void InstallHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signalNumber : kCleanupSignals) {
    struct sigaction action {};
    action.sa_handler = RemovePendingAndDie;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
  }
}

// Blocks the cleanup signals while the pending path changes, so the handler
// never sees half a path.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int signalNumber : kCleanupSignals) sigaddset(&set, signalNumber);
    ::sigprocmask(SIG_BLOCK, &set, &saved);
  }
  ~SignalBlock() { ::sigprocmask(SIG_SETMASK, &saved, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t saved{};
};

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

TemporaryFile::~TemporaryFile() { Remove(); }

bool TemporaryFile::Create(const std::string& destinationPath, unsigned mode, std::string& error) {
  const std::string pattern = DirectoryOf(destinationPath) + "/." + BaseNameOf(destinationPath) +
                              ".XXXXXX";
  // mkstemp fills in the six X characters without changing the length, so this test also covers
  // the final name and its terminator in pendingPath.
  if (pattern.size() >= sizeof pendingPath) {
    error = "destination path too long: " + destinationPath;
    return false;
  }
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  InstallHandlers();
  // Covers the gap between creating the file and recording it, when a signal would leave the file
  // behind.
  const SignalBlock block;
  const UniqueFd fd(::mkstemp(name.data()));
  if (!fd.Valid()) {
    error = SystemErrorText("Couldn't create a temporary file in ", DirectoryOf(destinationPath),
                            errno);
    return false;
  }
  path = name.data();
  destination = destinationPath;
  std::memcpy(pendingPath, name.data(), name.size());
  pendingSet = 1;

  // The mask can only be read by setting it, so the second call puts it back. mkstemp creates the
  // file with mode 0600, hence the explicit change: mode 0666 under mask 022 becomes 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd.Get(), static_cast<mode_t>(mode) & ~mask) != 0) {
    error = SystemErrorText("Couldn't set the permissions of ", path, errno);
    // Called after the error text is built, since unlink may change errno. Its own SignalBlock
    // nests: the inner one restores a mask that still blocks the signals.
    Remove();
    return false;
  }
  return true;
}

bool TemporaryFile::Commit(std::string& error) {
  {
    // fsync works on the file, not on one descriptor's writes, so a fresh read-only descriptor is
    // enough. Flushing before the rename keeps the destination name from pointing at data not yet
    // stored.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid() || ::fsync(fd.Get()) != 0) {
      error = SystemErrorText("Couldn't flush ", path, errno);
      Remove();
      return false;
    }
  }
  // The rename and the clearing of the record count as one step for the handler.
  const SignalBlock block;
  if (::rename(path.c_str(), destination.c_str()) != 0) {
    error = SystemErrorText("Couldn't rename the temporary file to ", destination, errno);
    Remove();
    return false;
  }
  pendingSet = 0;
  // Leaves the destructor nothing to delete.
  path.clear();
  return true;
}

void TemporaryFile::Remove() {
  if (path.empty()) return;
  const SignalBlock block;
  ::unlink(path.c_str());
  pendingSet = 0;
  path.clear();
}

}  // namespace qv::tools
