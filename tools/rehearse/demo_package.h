// The demo package a rehearsal uses when it is given none: what a real
// package holds, in miniature.
//
// Position 2 is a validator script that checks that the kernel image and the
// file-system database it is given exist and then exits with the chosen
// status; position 3 is a small kernel image and position 4 a small
// file-system database. Positions 0 and 1 (a manifest and release notes) are
// carried and verified but never extracted by the device.
#pragma once

#include <string>

namespace qv::tools::rehearse {

// Builds the demo package's bytes. True with `package` set; false with
// `error` set when the writer refused.
bool BuildDemoPackage(int validatorStatus, std::string& package, std::string& error);

// The board's demo package: the same, with `installer` (the example
// installer, examples/installer/install-firmware) as its validator and the
// kernel image's MD5 digest as its database, which the installer checks.
bool BuildBoardDemoPackage(const std::string& installer, std::string& package, std::string& error);

}  // namespace qv::tools::rehearse
