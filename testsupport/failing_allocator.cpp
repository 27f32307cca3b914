/*
 * Replaces the global operator new and delete with malloc and free plus a shared set of counters.
 * Each allocation passes through Allocate, which counts it and decides whether it may succeed; the
 * throwing forms turn its nullptr into std::bad_alloc.
 */
#include "testsupport/failing_allocator.h"

#include <cstdlib>
#include <new>

namespace qv::testsupport {
namespace {

// Constant initial values make these usable by allocations that run before main.
bool armed = false;
std::size_t allowedLeft = 0;
std::size_t count = 0;
std::size_t largest = 0;

// nullptr when the allocation is to fail.
void* Allocate(std::size_t size) {
  ++count;
  if (size > largest) largest = size;
  if (armed) {
    // With two allowed, the first two calls bring the count to zero and the third fails, as does
    // each later one, because zero is never decremented.
    if (allowedLeft == 0) return nullptr;
    --allowedLeft;
  }
  // malloc(0) may return nullptr; operator new must not.
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateOrThrow(std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

AllocationFailure::AllocationFailure(std::size_t allowed) {
  ResetAllocationCounts();
  allowedLeft = allowed;
  armed = true;
}

// Disarms completely, so guards do not nest: destroying an inner one also ends the outer one's
// effect.
AllocationFailure::~AllocationFailure() { armed = false; }

std::size_t AllocationCount() { return count; }
std::size_t LargestAllocation() { return largest; }
void ResetAllocationCounts() {
  count = 0;
  largest = 0;
}

}  // namespace qv::testsupport

void* operator new(std::size_t size) { return qv::testsupport::AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return qv::testsupport::AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return qv::testsupport::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return qv::testsupport::Allocate(size);
}
// Each form must be free, since the matching new took its block from malloc.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
