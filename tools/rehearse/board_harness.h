// The emulated ARM board, the one harness every board run goes through
// (rehearse --board, its power-cut campaign, scripts/test-board's cases
// through qv_board_test): qemu-system-arm -M raspi0 (an ARM1176) with
// Debian's Raspberry Pi kernel, an initramfs that loads ext4 and switches
// to the board's SD card, and the card, an ext4 image made with mke2fs -d,
// holding "/" as the device lays it out, busybox, the board's programs and
// start-up (board/init). The RAM disk stays a tmpfs, lost at every reset.
//
// Where the parts are is given (BoardParts): the kit that scripts/board-kit
// lays out, and a static ARM build folder (preset arm-gnueabi-static) with
// the board's programs and scripts in board/. The defaults are what the
// build was configured with (QV_BOARD_KIT_DIR, QV_BOARD_BUILD_DIR).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::tools::rehearse {

struct BoardParts {
  std::string kit;    // scripts/board-kit's folder
  std::string build;  // a static ARM build folder

  std::string KitFile(const std::string& name) const { return kit + "/" + name; }
  std::string Program(const std::string& name) const { return build + "/board/" + name; }
  std::string Script(const std::string& name) const { return build + "/board/scripts/" + name; }
  std::string Example(const std::string& name) const { return build + "/board/examples/" + name; }
  std::string DefaultUpgrader() const { return build + "/driver/upgrader"; }
};

// The parts as the build was configured.
BoardParts ConfiguredBoardParts();

// The card's contents, staged in a directory on the build machine, then
// written as an ext4 image.
class BoardCard {
 public:
  // `staging` must not exist yet; it is removed with the object.
  explicit BoardCard(std::string staging);
  ~BoardCard();
  BoardCard(const BoardCard&) = delete;
  BoardCard& operator=(const BoardCard&) = delete;

  // Paths are relative to the card's root; parents come first. Each false
  // with `error` set.
  bool AddDirectory(const std::string& path, unsigned mode, std::string& error);
  bool AddFile(const std::string& path, const std::string& bytes, unsigned mode,
               std::string& error);
  bool AddHostFile(const std::string& path, const std::string& hostPath, unsigned mode,
                   std::string& error);
  // The image (mke2fs -t ext4 -d), of a power-of-two size (the emulated
  // card needs one) with room to spare.
  bool MakeImage(const std::string& image, std::string& error) const;

 private:
  std::string staging_;
  uint64_t bytes_ = 0;
};

// What a board's "/" holds: the device's layout (/etc, /tmp, /var/log,
// /home/logs, /usr, ...), busybox, the board's programs, its start-up,
// /board/feeder and /board/delivery/pending, and the factory firmware in
// /firmware as the example installer keeps it. /bin/sh is dash, or with
// `recordingShell` the board's recording shell in front of it (rehearsals).
bool LayBoardRoot(const BoardParts& parts, bool recordingShell, BoardCard& card,
                  std::string& error);

// The initramfs that mounts the card.
bool WriteBoardInitramfs(const BoardParts& parts, const std::string& path, std::string& error);

// The kernel's release, from the kit.
bool ReadBoardRelease(const BoardParts& parts, std::string& release, std::string& error);

// Copies an image, keeping its holes (a fresh card is mostly empty).
bool CopyCardImage(const std::string& from, const std::string& to, std::string& error);

// How a boot ended.
enum class BootEnd {
  Reset,     // the board reset or powered off (the emulator exited)
  Cut,       // the power-cut plugin cut the power at the chosen count
  NoReset,   // the start-up said no reset came 20 s after the upgrader's exit
  TimedOut,  // the time-out passed
  Stalled,   // the upgrader exited, then the board said nothing more
};

struct BootRequest {
  std::string kernel;  // the kit's vmlinuz
  std::string dtb;     // the kit's board.dtb
  std::string initramfs;
  std::string card;       // the image, written by the boot
  std::string console;    // created by the boot
  std::string report;     // the plugin's report, created by the boot
  std::string arguments;  // added to the kernel's command line
  unsigned timeoutSeconds = 300;
  std::optional<uint64_t> cutAt;  // guest instructions from power-on
};

struct BootReport {
  BootEnd ending = BootEnd::Reset;
  bool counted = false;       // the plugin's report was read
  uint64_t instructions = 0;  // executed from power-on
  std::vector<uint64_t> marks;
};

// Host seconds after the upgrader's exit within which the board either
// resets or says it was not reset (20 s of its clock, which skips idle time).
constexpr int kAfterExitSeconds = 60;

// The request's kernel and device tree from the kit.
BootRequest BootRequestFor(const BoardParts& parts);

// Boots the board once. False with `error` set only when the emulator
// could not be started.
bool BootBoard(const BootRequest& request, BootReport& report, std::string& error);

// "[   12.345678] text": true with the time and the text.
bool KernelLine(const std::string& line, double& seconds, std::string& text);

// The console's lines without their line ends.
std::vector<std::string> ConsoleLines(const std::string& console);

// Bytes from "68 65 6c ..." (od's hex), appended to `bytes`.
void AppendHex(const std::string& hex, std::string& bytes);

// What the board's start-up read back: every "qv-record NAME HEX" line of
// the console, by NAME.
std::map<std::string, std::string> ConsoleRecords(const std::string& console);

// The console's last lines, each on a new line after "  | ".
std::string ConsoleTail(const std::string& console, std::size_t lines = 30);

}  // namespace qv::tools::rehearse
