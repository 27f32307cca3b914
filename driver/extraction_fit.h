// Whether the inner files the package stage extracts can be placed, asked
// before the first of them is written: a package that cannot be placed
// would otherwise leave "/" full of partial files, or have its validator run
// on a cut-short copy once the RAM disk is full.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/device_layout.h"

namespace qv::upgrader {

// The fresh RAM disk: 30M of 4 KiB pages.
using layout::kRamDiskBytes;
using layout::kRamDiskPageBytes;

struct PlannedExtraction {
  uint32_t size;            // the payload's bytes
  std::string destination;  // where it is extracted to, under "/tmp/"
};

// True when the files fit both places they pass through:
//   - the fresh RAM disk: their sizes, each rounded up to whole pages, at
//     most kRamDiskBytes together; otherwise `reason` is "Inner files need N
//     bytes; the RAM disk holds 31457280";
//   - the file system of `scratchDirectory` (statvfs: f_bavail x f_frsize),
//     each size rounded up to whole blocks, counting as available the space
//     of the effective user's regular single-link files already at the
//     destinations (their st_blocks x 512), since extraction removes them
//     first (another user's may be held open, and then frees nothing);
//     otherwise
//     `reason` is "Not enough space in /tmp/ for the inner files: N bytes
//     needed, M available", M with that credit.
// When statvfs fails, the second question is not asked.
bool ExtractionsFit(const std::vector<PlannedExtraction>& extractions, std::string& reason,
                    const std::string& scratchDirectory = "/tmp/");

}  // namespace qv::upgrader
