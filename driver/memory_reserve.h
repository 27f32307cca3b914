// Address space held back for the hand-off. Once memory has run out, the
// heap does not always give back to the system what it was given (freed
// blocks may stay mapped), yet the hand-off's `system` calls must map a
// stack for the child they start (36 KiB in glibc). A run holds this
// reserve from its start and releases it just before the hand-off's
// commands. The pages are never touched, so they cost no memory, only
// address space (and commit charge where overcommit is strict).
#pragma once

#include <cstddef>

namespace qv::upgrader {

class MemoryReserve {
 public:
  // Enough for the child stacks of the hand-off's commands, one at a time.
  static constexpr std::size_t kBytes = 256 * 1024;

  // Maps the reserve; when that fails there is simply no reserve.
  MemoryReserve();
  ~MemoryReserve();
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

  // Gives the address space back; later calls do nothing.
  void Release();

 private:
  void* block;
};

}  // namespace qv::upgrader
