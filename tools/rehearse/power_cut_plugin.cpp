// The power-cut plugin of qemu-system-arm (a TCG plugin, loaded with
// "-plugin PATH,report=FILE[,cut=N]"): counts the guest instructions
// executed from power-on, and with cut=N ends the emulator at once, as a
// power cut, before the translation block that would take the count past N
// (so at the end of the block before it: exact enough, and the same block
// every time). It also counts the board's marks (board/mark.h): the
// instruction "orr r10, r10, r10" executed records the count at that moment.
// FILE gets "instructions N", "cut yes|no" and one "mark N" line per mark,
// at the cut or when the emulator exits (the board's reset, -no-reboot).
//
// Debian's qemu 7.2 loads plugins but ships no qemu-plugin.h, so the few
// declarations of its plugin interface (version 1) this needs are written
// out here.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fileutil/descriptor_io.h"

extern "C" {

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
struct qemu_info_t;

enum qemu_plugin_cb_flags {
  QEMU_PLUGIN_CB_NO_REGS,
  QEMU_PLUGIN_CB_R_REGS,
  QEMU_PLUGIN_CB_RW_REGS,
};

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn* insn,
                                            qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
const void* qemu_plugin_insn_data(const struct qemu_plugin_insn* insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn* insn);

extern __attribute__((visibility("default"))) const int qemu_plugin_version;
__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const struct qemu_info_t* info,
                                                               int argc, char** argv);
}

const int qemu_plugin_version = 1;

namespace {

constexpr uint32_t kMarkInstruction = 0xe18aa00a;  // orr r10, r10, r10

// One board, one core: the callbacks never run at the same time. The
// emulator calls the exit callback after static destructors may have run,
// so the report's path and the marks are never destroyed.
uint64_t executed = 0;
uint64_t cutAt = 0;
bool cutting = false;
std::string& reportPath = *new std::string;
std::vector<uint64_t>& marks = *new std::vector<uint64_t>;

void WriteReport(bool cut) {
  if (reportPath.empty()) return;
  std::string text =
      "instructions " + std::to_string(executed) + "\ncut " + (cut ? "yes" : "no") + "\n";
  for (uint64_t mark : marks) text += "mark " + std::to_string(mark) + "\n";
  const std::string partial = reportPath + ".new";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = qv::upgrader::utils::WriteAll(fd, text);
  ::close(fd);
  if (written) ::rename(partial.c_str(), reportPath.c_str());
}

void BlockExecuted(unsigned int, void* userdata) {
  const auto count = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata));
  if (cutting && executed + count > cutAt) {
    WriteReport(true);
    // The cut: no exit handlers, nothing more written to the card's image.
    ::_exit(0);
  }
  executed += count;
}

void MarkExecuted(unsigned int, void*) { marks.push_back(executed); }

void BlockTranslated(qemu_plugin_id_t, struct qemu_plugin_tb* tb) {
  const size_t count = qemu_plugin_tb_n_insns(tb);
  qemu_plugin_register_vcpu_tb_exec_cb(tb, BlockExecuted, QEMU_PLUGIN_CB_NO_REGS,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(count)));
  for (size_t i = 0; i < count; ++i) {
    struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    if (qemu_plugin_insn_size(insn) != 4) continue;
    uint32_t word = 0;
    std::memcpy(&word, qemu_plugin_insn_data(insn), 4);
    if (word == kMarkInstruction) {
      qemu_plugin_register_vcpu_insn_exec_cb(insn, MarkExecuted, QEMU_PLUGIN_CB_NO_REGS, nullptr);
    }
  }
}

void Exiting(qemu_plugin_id_t, void*) { WriteReport(false); }

}  // namespace

int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t*, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("report=", 0) == 0) {
      reportPath = argument.substr(7);
    } else if (argument.rfind("cut=", 0) == 0) {
      char* end = nullptr;
      cutAt = std::strtoull(argument.c_str() + 4, &end, 10);
      if (end == argument.c_str() + 4 || *end != '\0') return -1;
      cutting = true;
    } else {
      std::fprintf(stderr, "power-cut plugin: unknown argument %s\n", argument.c_str());
      return -1;
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, BlockTranslated);
  qemu_plugin_register_atexit_cb(id, Exiting, nullptr);
  return 0;
}
