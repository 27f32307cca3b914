/*
 * Maps the reserve on construction and unmaps it once, with MAP_FAILED in `block` meaning that
 * nothing is held.
 */
#include "driver/memory_reserve.h"

#include <sys/mman.h>

namespace qv::upgrader {

MemoryReserve::MemoryReserve()
    : block(mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}

MemoryReserve::~MemoryReserve() { Release(); }

void MemoryReserve::Release() {
  if (block == MAP_FAILED) return;
  munmap(block, kBytes);
  block = MAP_FAILED;
}

}  // namespace qv::upgrader
