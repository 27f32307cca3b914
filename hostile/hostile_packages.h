// Hostile upgrade packages: good packages damaged in the ways a package from
// outside may be damaged (flipped bits in headers and payloads, truncation,
// changed size fields behind repaired digests, extra inner files, an outer
// size that never matches), made deterministically from a fixed seed so that
// every run tries the same packages.
#pragma once

#include <string>
#include <vector>

namespace qv::hostile {

struct HostilePackage {
  std::string name;   // says what was done, e.g. "flip-outer-bit-713"
  std::string bytes;  // the whole package file
};

// The validator of every good package: a shell script that exits with 0.
extern const char kGoodValidator[];

// The good five-file package every damage starts from (unless the name
// says otherwise): positions 0 and 1 small, 2 the validator, 3 a kernel
// image of two chunks, 4 a file-system database just past one chunk.
std::vector<std::string> GoodPayloads();

// `count` hostile packages from `seed`; the same arguments give the same
// packages.
std::vector<HostilePackage> MakeHostilePackages(unsigned seed, unsigned count);

}  // namespace qv::hostile
