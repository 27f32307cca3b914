// Rewrites the digests of a package held in memory so that they match its
// bytes as they stand, for the ParseFile fuzz target's mutator: without it
// nearly every mutation stops at the first digest test and the walk over
// sizes and inner files behind it is never reached.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::fuzz {

// Repairs the outer digest (when the 128-byte outer header is complete) and
// then the digest of each inner file found by walking the inner headers'
// sizes, as far as complete inner files lie inside `size` bytes.
void RepairDigests(uint8_t* data, std::size_t size);

}  // namespace qv::fuzz
