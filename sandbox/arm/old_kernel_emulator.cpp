// The emulator the ARM end-to-end tests start the ARM upgrader with: qemu-arm
// showing the device's kernel. It executes the real qemu-arm (copied into the
// device at QV_DEVICE_EMULATOR) emulating the device's core (ARM926), with
// the kernel release reported as 2.6.35.3 and every system call of the guest
// logged to the record kSyscallRecord, which the tests check against what
// Linux 2.6.35 offers (guest_syscalls.h).
//
// Built a second time with QV_ANSWER_ENOSYS: then a seccomp filter makes the
// host kernel answer statx, getrandom and rseq with ENOSYS, as 2.6.35 would,
// for the emulator and everything it starts. The filter is inherited across
// the exec of qemu-arm.
//
// Started by the sandbox as "EMULATOR -0 argv0 program arguments...": those
// arguments go to qemu-arm after the options above. Linked statically, as the
// sandbox copies only the file itself into the device.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "sandbox/arm/guest_syscalls.h"
#include "sandbox/record_log.h"

namespace {

#if defined(QV_ANSWER_ENOSYS)
// The filter compares the numbers of the host's own calls, valid only for
// the host's architecture.
#if defined(__x86_64__)
constexpr unsigned kHostAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kHostAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "name the host's AUDIT_ARCH_ for the seccomp filter"
#endif
// Every later call of statx, getrandom or rseq fails with ENOSYS.
bool AnswerNewerCallsEnosys() {
  constexpr unsigned kEnosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kHostAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statx, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rseq, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, kEnosys),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(QV_ANSWER_ENOSYS)
  if (!AnswerNewerCallsEnosys()) {
    std::fprintf(stderr, "old-kernel emulator: cannot install the seccomp filter: %s\n",
                 std::strerror(errno));
    return 126;
  }
#endif
  const std::string log =
      std::string(qv::sandbox::kDeviceRecordDirectory) + "/" + qv::sandbox::kSyscallRecord;
  std::vector<const char*> arguments = {QV_DEVICE_EMULATOR, "-cpu",    "arm926", "-r",
                                        "2.6.35.3",         "-strace", "-D",     log.c_str()};
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  arguments.push_back(nullptr);
  execv(QV_DEVICE_EMULATOR, const_cast<char* const*>(arguments.data()));
  std::fprintf(stderr, "old-kernel emulator: cannot start %s: %s\n", QV_DEVICE_EMULATOR,
               std::strerror(errno));
  return 127;
}
