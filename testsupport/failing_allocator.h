// An allocator for tests of what code does when memory runs out: the test
// program's operator new (every form but the aligned ones) counts its calls
// and, once armed, lets a given number more succeed and fails every later
// one, with std::bad_alloc (nullptr for the nothrow forms). Linked into a
// test through the object library qv_failing_allocator; disarmed, it is a
// plain malloc and free.
#pragma once

#include <cstddef>

namespace qv::testsupport {

// Arms the allocator: the next `allowed` allocations succeed, every one
// after them fails until the guard is destroyed. Also resets the counts.
class AllocationFailure {
 public:
  explicit AllocationFailure(std::size_t allowed);
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;
};

// Allocations made, and the largest size asked for, since the last reset
// (also made by arming). Refused allocations count too.
std::size_t AllocationCount();
std::size_t LargestAllocation();
void ResetAllocationCounts();

}  // namespace qv::testsupport
