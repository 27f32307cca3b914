// The byte source of every benchmark: a fixed pseudo-random sequence, so
// that every run, on the host and on the emulated ARM cores, works on the
// same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::bench {

// `size` bytes of a fixed pseudo-random sequence (xorshift32), continued
// from and advancing `state`, so every run benchmarks the same bytes.
std::string PseudoRandomBytes(std::size_t size, uint32_t& state);

// The start of every sequence of benchmark bytes.
constexpr uint32_t kPseudoRandomSeed = 2463534242u;

}  // namespace qv::bench
