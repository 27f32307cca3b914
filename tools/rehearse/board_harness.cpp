/*
 * Makes the files an emulated board boots from, runs one boot and takes apart what the board
 * printed. BoardCard gathers files in a staging directory, LayBoardRoot fills it, and MakeImage
 * turns it into an ext4 image whose times are fixed; WriteBoardInitramfs makes the first root file
 * system. BootBoard starts qemu-system-arm for a BootRequest, polls the console file until the
 * board ends or has to be killed, then reads the power-cut plugin's report. ConsoleLines splits
 * the console text, and ConsoleRecords and ConsoleTail build on it.
 */
#include "tools/rehearse/board_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "md5/md5.h"
#include "tools/rehearse/device_setup.h"
#include "tools/rehearse/initramfs.h"

#ifndef QV_QEMU_SYSTEM_ARM
#define QV_QEMU_SYSTEM_ARM ""
#endif
#ifndef QV_MKE2FS
#define QV_MKE2FS ""
#endif
#ifndef QV_DEBUGFS
#define QV_DEBUGFS ""
#endif
#ifndef QV_POWER_CUT_PLUGIN
#define QV_POWER_CUT_PLUGIN ""
#endif
#ifndef QV_BOARD_KIT_DIR
#define QV_BOARD_KIT_DIR ""
#endif
#ifndef QV_BOARD_BUILD_DIR
#define QV_BOARD_BUILD_DIR ""
#endif

namespace qv::tools::rehearse {

namespace {

using qv::upgrader::utils::SystemErrorText;

constexpr uint64_t kMiB = 1024 * 1024;

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool ReadPart(const std::string& path, std::string& bytes, std::string& error) {
  if (upgrader::utils::ReadFileBytes(path, bytes)) return true;
  error = SystemErrorText("Couldn't read ", path, errno) +
          " (scripts/board-kit lays out the kit; the static ARM build makes the board's "
          "programs)";
  return false;
}

// The callback for nftw. It returns 0 even when an entry could not be removed, so that the walk
// goes on to the rest.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// Runs `argv` with its output in `log`, with `environment` ("NAME=value")
// added to this process's; true when it exited 0.
bool RunTool(const std::vector<std::string>& arguments, const std::string& log, std::string& error,
             const std::vector<std::string>& environment = {}) {
  // Holds pointers into the caller's strings, which must stay unchanged until the child's exec.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Made before the fork: a threaded process's child may call only
  // async-signal-safe functions.
  std::vector<char*> envp;
  // The added variables come before the inherited ones: getenv takes the first match, so an added
  // value wins over one of the same name.
  for (const std::string& variable : environment) {
    envp.push_back(const_cast<char*>(variable.c_str()));
  }
  for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = SystemErrorText("Couldn't start ", arguments[0], errno);
    return false;
  }
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY);
    // dup2 clears close-on-exec on the copies, so descriptors 0, 1 and 2 survive the exec while
    // the log's own descriptor does not. Exit status 126 stands for a failed setup and 127 for a
    // failed exec, as in a shell.
    if (out < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait, which is then simply repeated.
    if (errno != EINTR) break;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string output;
  // The result is not checked: the tool's failure is reported with whatever output could be read.
  upgrader::utils::ReadFileBytes(log, output);
  error = arguments[0] + " failed: " + WithoutLineEnd(output);
  return false;
}

std::string Md5Hex(const std::string& bytes) {
  md5_state state;
  md5_init(&state);
  md5_append(&state, reinterpret_cast<const unsigned char*>(bytes.data()),
             static_cast<int>(bytes.size()));
  unsigned char digest[16];
  md5_finish(&state, digest);
  std::string hex;
  for (unsigned char byte : digest) {
    char two[3];
    // Two digits for each byte, so 0x0a is "0a" and the text is 32 characters long.
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

// Every path under `root` + `relative` (from `root`, each with a leading "/"),
// parents first.
bool ListTree(const std::string& root, const std::string& relative, std::vector<std::string>& paths,
              std::string& error) {
  DIR* directory = ::opendir((root + relative).c_str());
  if (directory == nullptr) {
    error = SystemErrorText("Couldn't read directory ", root + relative, errno);
    return false;
  }
  // Subdirectories are visited only after this directory is closed, so one handle is open at a
  // time however deep the tree is.
  std::vector<std::string> subdirectories;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    paths.push_back(relative + "/" + name);
    if (entry->d_type == DT_DIR) subdirectories.push_back(paths.back());
  }
  ::closedir(directory);
  for (const std::string& subdirectory : subdirectories) {
    if (!ListTree(root, subdirectory, paths, error)) return false;
  }
  return true;
}

// The moment all of a card's times say: 2026-01-01 00:00:00 UTC.
constexpr long kCardTime = 1767225600;

// mke2fs -d copies the staged files' times, and the build machine's clock
// sets their change times and, as mke2fs reads them, their access times.
// The board's kernel (relatime) updates an access time when it is not
// later than the change time, so whether a file's read writes its inode
// would depend on when the card was made. Every time on the card is set to
// one moment instead: each card of the same files is the same bytes, and a
// cut point replays on a card made afresh.
bool FixCardTimes(const std::string& staging, const std::string& image,
                  const std::vector<std::string>& environment, std::string& error) {
  const std::string debugfs = QV_DEBUGFS;
  if (debugfs.empty()) {
    error = "no debugfs (install e2fsprogs: scripts/install-deps)";
    return false;
  }
  // ListTree names neither the root itself nor lost+found, which mke2fs makes on its own and the
  // staging directory does not hold.
  std::vector<std::string> paths = {"/", "/lost+found"};
  if (!ListTree(staging, "", paths, error)) return false;
  std::string commands;
  for (const std::string& path : paths) {
    // The path is put between double quotes on a line of its own. A quote or line end in it would
    // cut the command short and start another.
    if (path.find_first_of("\"\n") != std::string::npos) {
      error = "a card path debugfs cannot name: " + path;
      return false;
    }
    for (const char* field : {"atime", "mtime", "ctime", "crtime"}) {
      // Gives lines such as: sif "/init" atime @1767225600. The "@" marks a number of seconds
      // since 1970.
      commands += "sif \"" + path + "\" " + field + " @" + std::to_string(kCardTime) + "\n";
    }
  }
  const std::string script = image + ".times";
  const std::string log = image + ".times.log";
  if (!upgrader::utils::WriteFileBytes(script, commands)) {
    error = SystemErrorText("Couldn't write ", script, errno);
    return false;
  }
  // The result is kept rather than returned at once, so that the log is read and both helper files
  // are removed after a failure too.
  const bool ran = RunTool({debugfs, "-w", "-f", script, image}, log, error, environment);
  std::string output;
  upgrader::utils::ReadFileBytes(log, output);
  ::unlink(script.c_str());
  ::unlink(log.c_str());
  if (!ran) return false;
  // debugfs exits 0 whatever its commands did: its own lines start with
  // "debugfs", a failed command's with the command's name.
  for (const std::string& line : ConsoleLines(output)) {
    if (line.rfind("debugfs", 0) != 0) {
      error = "debugfs could not set the card's times: " + line;
      return false;
    }
  }
  return true;
}

}  // namespace

BoardParts ConfiguredBoardParts() { return {QV_BOARD_KIT_DIR, QV_BOARD_BUILD_DIR}; }

BoardCard::BoardCard(std::string staging) : staging_(std::move(staging)) {}

BoardCard::~BoardCard() {
  // The card owns its staging directory. FTW_DEPTH visits contents before their directory, which
  // could not be removed while full, and FTW_PHYS keeps the walk from following symbolic links out
  // of the tree.
  if (!staging_.empty()) ::nftw(staging_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool BoardCard::AddDirectory(const std::string& path, unsigned mode, std::string& error) {
  const std::string host = path.empty() ? staging_ : staging_ + "/" + path;
  // A directory that exists already is accepted and only gets the new mode. The chmod below is
  // needed because mkdir's mode is cut by the umask: 0755 under 077 would come out as 0700.
  if (::mkdir(host.c_str(), mode) != 0 && errno != EEXIST) {
    error = SystemErrorText("Couldn't create directory ", host, errno);
    return false;
  }
  ::chmod(host.c_str(), mode);
  return true;
}

bool BoardCard::AddFile(const std::string& path, const std::string& bytes, unsigned mode,
                        std::string& error) {
  const std::string host = staging_ + "/" + path;
  ::unlink(host.c_str());
  if (!upgrader::utils::WriteFileBytes(host, bytes) || ::chmod(host.c_str(), mode) != 0) {
    error = SystemErrorText("Couldn't write ", host, errno);
    return false;
  }
  // A file that replaces an earlier one is counted again, so the sum may exceed what is staged. It
  // serves only to size the image, where too much does no harm.
  bytes_ += bytes.size();
  return true;
}

bool BoardCard::AddHostFile(const std::string& path, const std::string& hostPath, unsigned mode,
                            std::string& error) {
  std::string bytes;
  return ReadPart(hostPath, bytes, error) && AddFile(path, bytes, mode, error);
}

bool BoardCard::MakeImage(const std::string& image, std::string& error) const {
  const std::string mke2fs = QV_MKE2FS;
  if (mke2fs.empty()) {
    error = "no mke2fs (install e2fsprogs: scripts/install-deps)";
    return false;
  }
  // Doubled until it holds twice the content plus 32 MiB: 16 MiB of files fit in 64, while 20 MiB
  // need 72 and get 128. Doubling keeps the size a power of two, which QEMU asks of an SD card
  // image.
  uint64_t size = 64 * kMiB;
  while (size < 2 * bytes_ + 32 * kMiB) size *= 2;
  ::unlink(image.c_str());
  // A fixed UUID, hash seed and times (the file system's own from
  // E2FSPROGS_FAKE_TIME, the files' from FixCardTimes): every card made
  // from the same files is the same card.
  const std::vector<std::string> environment = {"E2FSPROGS_FAKE_TIME=" + std::to_string(kCardTime)};
  // -F lets mke2fs work on a plain file, and root_owner gives the root directory to root instead
  // of the user who runs this. The size goes in KiB, 65536k for 64 MiB. FixCardTimes needs the
  // finished file system, so it comes second and only after success.
  return RunTool({mke2fs, "-q", "-F", "-t", "ext4", "-U", "5eed0b0a-4d00-4c0d-9a11-000000000030",
                  "-E", "root_owner=0:0,hash_seed=5eed0b0a-4d00-4c0d-9a11-000000000030", "-d",
                  staging_, image, std::to_string(size / 1024) + "k"},
                 image + ".log", error, environment) &&
         FixCardTimes(staging_, image, environment, error);
}

bool LayBoardRoot(const BoardParts& parts, bool recordingShell, BoardCard& card,
                  std::string& error) {
  // Parents stand before their children, since AddDirectory makes one level at a time. The first
  // entry is the staging directory itself.
  for (const char* directory : {"",
                                "bin",
                                "usr",
                                "usr/sbin",
                                "lib",
                                "lib/modules",
                                "etc",
                                "proc",
                                "sys",
                                "dev",
                                "tmp",
                                "var",
                                "var/log",
                                "home",
                                "home/logs",
                                "board",
                                "board/packages",
                                "board/delivery",
                                "firmware",
                                "firmware/factory"}) {
    if (!card.AddDirectory(directory, 0755, error)) return false;
  }
  // The second call for tmp only changes its mode: writable by everyone, with the sticky bit so
  // that users cannot remove each other's files.
  if (!card.AddDirectory("tmp", 01777, error)) return false;
  struct Part {
    std::string host;
    std::string path;
    unsigned mode;
  };
  // Each entry gives the source on the host, the path on the card and the mode. The init script,
  // the tools and the libraries are executable; the kernel module and fstab are not.
  std::vector<Part> list = {
      {parts.KitFile("busybox"), "bin/busybox", 0755},
      {parts.KitFile("ld-linux.so.3"), "lib/ld-linux.so.3", 0755},
      {parts.KitFile("libc.so.6"), "lib/libc.so.6", 0755},
      {parts.KitFile("softdog.ko"), "lib/modules/softdog.ko", 0644},
      {parts.Script("init"), "init", 0755},
      {parts.Script("feeder"), "board/feeder", 0755},
      {parts.Script("pkill"), "usr/sbin/pkill", 0755},
      {parts.Script("fstab"), "etc/fstab", 0644},
      {parts.Program("qv_board_watchdog"), "usr/sbin/watchdog", 0755},
      {parts.Program("qv_board_service_manager"), "usr/sbin/service-manager", 0755},
      {parts.Program("qv_board_mark"), "usr/sbin/qv-mark", 0755},
  };
  if (recordingShell) {
    // With the recorder in place of bin/sh, a command started through /bin/sh reaches it first,
    // and dash stays available under its own name.
    list.push_back({parts.KitFile("dash"), "bin/dash", 0755});
    list.push_back({parts.Program("qv_board_shell_recorder"), "bin/sh", 0755});
  } else {
    // Dash with the cross compiler's C library: Debian's busybox shell
    // runs its own applets ahead of PATH, so the upgrader's "watchdog"
    // would be busybox's feeding daemon rather than the board's utility.
    list.push_back({parts.KitFile("dash"), "bin/sh", 0755});
  }
  for (const Part& part : list) {
    if (!card.AddHostFile(part.path, part.host, part.mode, error)) return false;
  }
  // The factory firmware, as the example installer keeps firmware.
  const std::string kernel = "factory kernel image\n";
  // filesystem.db holds the MD5 of exactly the bytes written to kernel_image, so both come from
  // the one string. The text in firmware/current matches the name of the directory they are in.
  return card.AddFile("firmware/factory/kernel_image", kernel, 0644, error) &&
         card.AddFile("firmware/factory/filesystem.db", Md5Hex(kernel), 0644, error) &&
         card.AddFile("firmware/current", "factory\n", 0644, error) &&
         card.AddFile("board/delivery/pending", "", 0644, error);
}

bool WriteBoardInitramfs(const BoardParts& parts, const std::string& path, std::string& error) {
  Initramfs initramfs;
  // Directories go in ahead of the files they hold: the kernel unpacks an initramfs in order and
  // does not make missing parents.
  for (const char* directory : {"bin", "lib", "lib/modules", "proc", "dev", "card"}) {
    initramfs.AddDirectory(directory);
  }
  std::string bytes;
  if (!ReadPart(parts.KitFile("busybox"), bytes, error)) return false;
  initramfs.AddFile("bin/busybox", bytes, 0755);
  if (!ReadPart(parts.Script("initramfs-init"), bytes, error)) return false;
  initramfs.AddFile("init", bytes, 0755);
  // The card is an ext4 file system, so its driver and the modules that driver needs must come
  // from the initramfs and cannot be loaded from the card.
  for (const char* module : {"crc32c_generic", "libcrc32c", "crc16", "mbcache", "jbd2", "ext4"}) {
    const std::string name = std::string(module) + ".ko";
    if (!ReadPart(parts.KitFile("modules/" + name), bytes, error)) return false;
    initramfs.AddFile("lib/modules/" + name, bytes, 0644);
  }
  if (!upgrader::utils::WriteFileBytes(path, initramfs.Bytes())) {
    error = SystemErrorText("Couldn't write ", path, errno);
    return false;
  }
  return true;
}

bool ReadBoardRelease(const BoardParts& parts, std::string& release, std::string& error) {
  if (!ReadPart(parts.KitFile("release"), release, error)) return false;
  release = WithoutLineEnd(release);
  return true;
}

bool CopyCardImage(const std::string& from, const std::string& to, std::string& error) {
  upgrader::utils::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  // O_NOFOLLOW makes the open fail when the target is a symbolic link, so the copy never
  // overwrites the file behind one.
  upgrader::utils::UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  struct stat status {};
  // Setting the full length first makes the target one large hole. Only data then has to be
  // copied, and the skipped parts read as zeros as they do in the source.
  if (!in.Valid() || !out.Valid() || ::fstat(in.Get(), &status) != 0 ||
      ::ftruncate(out.Get(), status.st_size) != 0) {
    error = SystemErrorText("Couldn't copy " + from + " to ", to, errno);
    return false;
  }
  std::string buffer(kMiB, '\0');
  off_t offset = 0;
  while (offset < status.st_size) {
    const off_t data = ::lseek(in.Get(), offset, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    // The end of a file counts as a hole, so for a file without gaps this is its size and the
    // outer loop ends after one round.
    const off_t hole = ::lseek(in.Get(), data, SEEK_HOLE);
    // Copies at most 1 MiB at a time: data of 2.5 MiB goes as 1, 1 and 0.5.
    for (off_t at = data; at < hole;) {
      const auto size =
          static_cast<std::size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buffer.size())));
      // The file's end comes no sooner than its hole, so a short read is
      // a failure too.
      if (!upgrader::utils::ReadExactlyAt(in.Get(), &buffer[0], size, static_cast<uint64_t>(at)) ||
          !upgrader::utils::WriteAllAt(out.Get(), buffer.data(), size, static_cast<uint64_t>(at))) {
        // A short read need not set errno, so EIO stands in for a reason when it is 0.
        error = SystemErrorText("Couldn't copy " + from + " to ", to, errno != 0 ? errno : EIO);
        return false;
      }
      at += static_cast<off_t>(size);
    }
    offset = hole;
  }
  return true;
}

BootRequest BootRequestFor(const BoardParts& parts) {
  // Only the kernel and the device tree come from the kit. The caller still has to set the card,
  // the initramfs and the console and report paths before BootBoard.
  BootRequest request;
  request.kernel = parts.KitFile("vmlinuz");
  request.dtb = parts.KitFile("board.dtb");
  return request;
}

// False means that the board was not started. After the fork the result is true however the board
// ends, and `report.ending` tells how.
bool BootBoard(const BootRequest& request, BootReport& report, std::string& error) {
  const std::string qemu = QV_QEMU_SYSTEM_ARM;
  if (qemu.empty() || ::access(qemu.c_str(), X_OK) != 0) {
    error = "no qemu-system-arm (install qemu-system-arm: scripts/install-deps)";
    return false;
  }
  const std::string plugin = QV_POWER_CUT_PLUGIN;
  if (plugin.empty() || ::access(plugin.c_str(), R_OK) != 0) {
    error = "no power-cut plugin at \"" + plugin + "\" (the dev build makes it)";
    return false;
  }
  std::string pluginArguments = plugin + ",report=" + request.report;
  // Without a cut point the plugin is given the report path alone.
  if (request.cutAt) pluginArguments += ",cut=" + std::to_string(*request.cutAt);
  // -icount: the board's clock counts instructions, so a loaded build
  // machine neither stretches it nor makes the emulated system timer miss
  // a compare value already passed (the board would then stall until the
  // 32-bit count wraps); idle time is skipped. -seed: the emulator's own
  // randomness repeats, so that a cut point repeats its run.
  // cryptomgr.notests: the kernel's self-tests of its crypto algorithms
  // took 8.4 s of the boot's 12.8 (two thirds of its instructions), and
  // nothing on the board depends on them.
  const std::vector<std::string> arguments = {
      qemu,
      "-M",
      "raspi0",
      "-no-reboot",
      "-icount",
      "shift=3,sleep=off,align=off",
      "-seed",
      "30",
      "-plugin",
      pluginArguments,
      "-kernel",
      request.kernel,
      "-dtb",
      request.dtb,
      "-initrd",
      request.initramfs,
      "-drive",
      "if=sd,format=raw,file=" + request.card + ",cache=writethrough",
      "-append",
      "console=ttyAMA0 rdinit=/init quiet panic=-1 cryptomgr.notests" +
          (request.arguments.empty() ? "" : " " + request.arguments),
      "-nographic",
      "-monitor",
      "none"};
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  ::unlink(request.report.c_str());
  // O_EXCL insists on a new console file, so the messages of an earlier boot cannot be taken for
  // this one's. The old report is removed above for the same reason.
  upgrader::utils::UniqueFd console(
      ::open(request.console.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!console.Valid()) {
    error = SystemErrorText("Couldn't create ", request.console, errno);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = SystemErrorText("Couldn't start ", qemu, errno);
    return false;
  }
  if (pid == 0) {
    // The board ends with the harness, however the harness ends (the
    // thread that forked waits for it, so it outlives the boot).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDONLY);
    // With -nographic the board's serial port is on standard input and output, so this sends its
    // console into the file that the loop below reads.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(console.Get(), 1) < 0 ||
        ::dup2(console.Get(), 2) < 0) {
      ::_exit(126);
    }
    ::execv(qemu.c_str(), argv.data());
    ::_exit(127);
  }
  console.Close();

  const auto now = [] { return std::chrono::steady_clock::now(); };
  // The steady clock is not moved when the host's time is set, so the timeout keeps its length. It
  // measures host time, not the board's own clock.
  const auto deadline = now() + std::chrono::seconds(request.timeoutSeconds);
  std::optional<std::chrono::steady_clock::time_point> exited;
  report = BootReport();
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // -no-reboot turns a board reset into the emulator's exit, so a board that ends by itself is
    // seen here and `report.ending` keeps its initial value.
    if (done == pid) break;
    std::string text;
    upgrader::utils::ReadFileBytes(request.console, text);
    // Taken once, when the line is first seen, because the whole console is read again on each
    // turn and would otherwise restart the wait.
    if (!exited && text.find("board: upgrader exited with status") != std::string::npos) {
      exited = now();
    }
    bool stop = true;
    // The order decides when several hold at once: the board's own message that no reset came wins
    // over the deadline, and the deadline over the wait after the upgrader's exit.
    if (text.find("board: no reset 20 s after") != std::string::npos) {
      report.ending = BootEnd::NoReset;
    } else if (now() >= deadline) {
      report.ending = BootEnd::TimedOut;
    } else if (exited && now() - *exited > std::chrono::seconds(kAfterExitSeconds)) {
      report.ending = BootEnd::Stalled;
    } else {
      stop = false;
    }
    // The kill is followed by a blocking wait, which reaps the process and makes sure that it
    // writes nothing more before the report is read.
    if (stop) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string counts;
  // A missing report is no error; the counts are then simply not filled in. Its lines look like
  // "instructions 1200", "mark 800" and "cut yes".
  if (upgrader::utils::ReadFileBytes(request.report, counts)) {
    report.counted = true;
    for (const std::string& line : ConsoleLines(counts)) {
      unsigned long long number = 0;
      if (std::sscanf(line.c_str(), "instructions %llu", &number) == 1)
        report.instructions = number;
      if (std::sscanf(line.c_str(), "mark %llu", &number) == 1) report.marks.push_back(number);
      // A cut replaces only the plain ending, so a board that had to be killed keeps the reason
      // for it.
      if (line == "cut yes" && report.ending == BootEnd::Reset) report.ending = BootEnd::Cut;
    }
  }
  return true;
}

bool KernelLine(const std::string& line, double& seconds, std::string& text) {
  if (line.empty() || line[0] != '[') return false;
  // Splits "[    1.250000] text" into 1.25 and "text"; strtod skips the padding spaces inside the
  // brackets.
  const std::size_t close = line.find("] ");
  if (close == std::string::npos) return false;
  char* end = nullptr;
  const std::string stamp = line.substr(1, close - 1);
  seconds = std::strtod(stamp.c_str(), &end);
  // No number was read, as for "[ OK ] done". `seconds` has been overwritten with 0 by then, so
  // callers may use it only after true.
  if (end == stamp.c_str()) return false;
  text = line.substr(close + 2);
  return true;
}

void AppendHex(const std::string& hex, std::string& bytes) {
  unsigned value = 0;
  int digits = 0;
  for (char c : hex) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    // Anything but a lower-case hex digit drops a half-read byte and starts afresh: "4a6 b1" gives
    // the bytes 4a and b1, and the lone 6 is lost.
    if (digit < 0) {
      digits = 0;
      value = 0;
      continue;
    }
    value = value << 4 | static_cast<unsigned>(digit);
    if (++digits == 2) {
      bytes.push_back(static_cast<char>(value));
      digits = 0;
      value = 0;
    }
  }
}

std::map<std::string, std::string> ConsoleRecords(const std::string& console) {
  std::map<std::string, std::string> records;
  for (const std::string& line : ConsoleLines(console)) {
    double seconds = 0;
    std::string text;
    if (!KernelLine(line, seconds, text) || text.rfind("qv-record ", 0) != 0) continue;
    // 10 is the length of "qv-record ", where the name starts. In "qv-record log 6869" the name
    // ends at 13, and the bytes "hi" are added to the record "log".
    const std::size_t nameEnd = text.find(' ', 10);
    if (nameEnd == std::string::npos) continue;
    // The map makes an empty record at the first line of a name, and later lines append to it, so
    // a record spread over several console lines is joined in their order.
    AppendHex(text.substr(nameEnd + 1), records[text.substr(10, nameEnd - 10)]);
  }
  return records;
}

std::vector<std::string> ConsoleLines(const std::string& console) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < console.size()) {
    std::size_t end = console.find('\n', start);
    // Text after the last line end counts as a line too, while a final line end adds no empty one:
    // "a\r\nb" and "a\nb\n" both give "a" and "b".
    if (end == std::string::npos) end = console.size();
    lines.push_back(WithoutLineEnd(console.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

std::string ConsoleTail(const std::string& console, std::size_t count) {
  const std::vector<std::string> lines = ConsoleLines(console);
  std::string tail;
  // Compares before it subtracts, as the sizes are unsigned: 10 lines with a count of 4 start at
  // 6, and 3 lines with a count of 5 start at 0. Each line begins with its own line end, so the
  // tail can be put straight after a message.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    tail += "\n  | " + lines[i];
  }
  return tail;
}

}  // namespace qv::tools::rehearse
