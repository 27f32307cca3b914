// Seed inputs for the fuzz targets: valid packages of several shapes made
// with the package writer, and the headers and messages cut from them. The
// same seeds are written out by make_seed_corpus for libFuzzer and replayed
// by the regression test, so both start from known good inputs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::fuzz {

// The names of the fuzz targets, as their executables are called without
// the "_fuzzer" suffix: outer_header, inner_header, md5, parse_file,
// signature_block.
const std::vector<std::string>& TargetNames();

// (file name, bytes) of every seed of `target`; empty for an unknown one.
std::vector<std::pair<std::string, std::string>> SeedInputs(const std::string& target);

}  // namespace qv::fuzz
