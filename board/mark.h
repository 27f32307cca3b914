// Marks a moment of a board run for the power-cut plugin
// (tools/rehearse/power_cut_plugin.cpp): "qv-mark LABEL" on the kernel's log,
// then the marker instruction, which the plugin counts. The Nth "qv-mark"
// line of a console and the plugin's Nth mark are the same moment, as an
// instruction count from power-on. The instruction, "orr r10, r10, r10", is
// a no-op that no compiler emits. Board programs only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace qv::board {

inline void Mark(const std::string& label) {
  const std::string line = "qv-mark " + label + "\n";
  const int log = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
  if (log >= 0) {
    const ssize_t written = ::write(log, line.data(), line.size());
    (void)written;
    ::close(log);
  }
  asm volatile("orr r10, r10, r10" ::: "r10");
}

}  // namespace qv::board
