/*
 * Stages output in a hidden directory next to its destination and moves the finished file out with
 * a rename. Create makes the directory and records its path twice: in the object for normal
 * cleanup, and in a static buffer for the signal handler. The caller then writes to FilePath and
 * calls Commit, which flushes, renames and removes the directory; the destructor covers the runs
 * that never get that far. Both cleanup routes share one removal routine, and the cleanup signals
 * are blocked whenever the static record changes.
 */
#include "tools/upgrade_package/staging_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"

namespace qv::tools {

namespace {

using qv::upgrader::utils::SystemErrorText;
using qv::upgrader::utils::UniqueFd;

// The directory the signal handler removes. Plain data, since the handler
// may use nothing but async-signal-safe calls.
char pendingDirectory[4096];
// Tells the handler whether pendingDirectory holds a path to remove. This is the type that the
// language lets a signal handler share with the code it interrupts.
volatile std::sig_atomic_t pendingSet = 0;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Removes every entry of the (flat) directory and the directory itself,
// with system calls only, so that the signal handler can use it.
void RemoveFlatDirectory(const char* path) {
  // O_NOFOLLOW keeps a symbolic link put at this path from leading the deletion into another
  // directory.
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    alignas(8) char buffer[4096];
    for (;;) {
      const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      // Zero means the end of the directory and a negative value an error; either way the rmdir
      // below is still tried.
      if (got <= 0) break;
      for (long offset = 0; offset < got;) {
        // Layout of struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short recordLength = 0;
        // The length sits at 8 + 8 = 16 and the name at 16 + 2 + 1 = 19. Records vary in size, so
        // the length read here is also the step to the next one.
        std::memcpy(&recordLength, buffer + offset + 16, sizeof recordLength);
        const char* name = buffer + offset + 19;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
          ::unlinkat(fd, name, 0);
        }
        offset += recordLength;
      }
    }
    ::close(fd);
  }
  ::rmdir(path);
}

// The signal is blocked while its own handler runs, so the raised one takes effect on return. With
// the default action restored, the process then ends by that signal and its parent can see which
// one it was.
extern "C" void RemovePendingAndDie(int signalNumber) {
  if (pendingSet) RemoveFlatDirectory(pendingDirectory);
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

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

// Blocks the cleanup signals while the pending directory changes, so the
// handler never sees it half set.
class SignalBlock {
 public:
  // A signal that arrives while blocked stays pending and is delivered once the destructor
  // restores the earlier mask.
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

// `fw.pkg` gives `.`, `/fw.pkg` gives `/` and `out/fw.pkg` gives `out`.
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

// rename(2) without replacing; link(2) where the file system lacks it.
int RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // These two errors mean that the file system or the kernel lacks the flag. Any other, such as
  // EEXIST for an existing destination, is final.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // link also fails when the target exists, so the fallback keeps the promise not to replace.
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

}  // namespace

StagingDirectory::~StagingDirectory() { Remove(); }

bool StagingDirectory::Create(const std::string& destinationPath, std::string& error) {
  const std::string name = BaseNameOf(destinationPath);
  const std::string pattern = DirectoryOf(destinationPath) + "/." + name + ".XXXXXX";
  // A destination ending in a slash has no file name. The size limit leaves room for the
  // terminator: 4095 characters plus the zero fill the 4096-byte buffer exactly.
  if (name.empty() || pattern.size() >= sizeof pendingDirectory) {
    error = "not a usable destination: " + destinationPath;
    return false;
  }
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  InstallHandlers();
  // Held from before the directory exists until it is recorded, so a signal cannot end the tool in
  // between and leave the directory behind.
  const SignalBlock block;
  if (::mkdtemp(buffer.data()) == nullptr) {
    error = SystemErrorText("Couldn't create a temporary directory in ",
                            DirectoryOf(destinationPath), errno);
    return false;
  }
  directoryPath = buffer.data();
  filePath = directoryPath + "/" + name;
  destination = destinationPath;
  std::memcpy(pendingDirectory, buffer.data(), buffer.size());
  pendingSet = 1;
  return true;
}

bool StagingDirectory::Commit(std::string& error, bool replace) {
  bool committed = false;
  {
    const UniqueFd fd(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid() || ::fsync(fd.Get()) != 0) {
      error = SystemErrorText("Couldn't flush ", filePath, errno);
    } else if ((replace ? ::rename(filePath.c_str(), destination.c_str())
                        : RenameNoReplace(filePath.c_str(), destination.c_str())) != 0) {
      error = SystemErrorText("Couldn't rename the finished file to ", destination, errno);
    } else {
      committed = true;
    }
  }
  // After a successful rename only the emptied directory is left to remove; after a failure the
  // unfinished output goes with it.
  Remove();
  return committed;
}

void StagingDirectory::Remove() {
  // An empty path means nothing is staged, which lets the destructor run after Commit without
  // removing anything twice.
  if (directoryPath.empty()) return;
  const SignalBlock block;
  RemoveFlatDirectory(directoryPath.c_str());
  pendingSet = 0;
  directoryPath.clear();
  filePath.clear();
}

}  // namespace qv::tools
