// Runs the device's package reader over a package and tells what it found.
//
// The verdict is the device's own: the same reader, the same checks, the same
// failure texts. The description adds what the device's log line leaves out
// and a producer needs: which inner file failed, or the outer header's own
// reason.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "package/signature_block.h"
#include "package/upgrade_file.h"
#include "tools/common/device_checks.h"

namespace qv::tools {

// The size of the pieces the tool reads and writes packages in: the
// device's 1,024 bytes cost a system call per kilobyte, which on a build
// machine's files is most of the time a large package takes.
constexpr std::size_t kToolPieceSize = 64 * 1024;

// Verifies the package at the reader's path, reading it in pieces of
// kToolPieceSize (and so the reader's later extractions too). The reader's
// progress lines are discarded, or shown on standard error when `showReaderOutput`; a
// large package's progress is shown on a terminal (progress_line.h).
// True when the whole package was accepted; then, when `digest` is given,
// it holds the SHA-256 of the package (bytes 0..N-1), taken in the same
// pass as the device's MD5 checks.
bool VerifyPackage(qv::upgradeFile::UpgradeFile& reader, bool showReaderOutput,
                   qv::upgradeFile::Sha256Digest* digest = nullptr);

// After a failed VerifyPackage: the reader's failure text, followed in
// parentheses by the failing inner file's position or the outer header's
// own reason, e.g. "Header MD5 check failed (inner file 1)".
std::string DescribeFailure(const qv::upgradeFile::UpgradeFile& reader);

// Whether the outer header's fields were decoded (the header was accepted,
// or only its digest was wrong), so that they mean something to show.
bool OuterHeaderDecoded(const qv::upgradeFile::UpgradeFile& reader);

// The length in bytes of the package the reader accepted: headers and
// payloads, without anything after the package's end.
uint64_t AcceptedLength(const qv::upgradeFile::UpgradeFile& reader);

// After a successful VerifyPackage: what keeps the device from installing
// the package, and what may still go wrong (see device_checks.h). False
// with `error` set when the validator cannot be read.
bool CheckForDevice(const qv::upgradeFile::UpgradeFile& reader, DeviceFindings& findings,
                    std::string& error);

}  // namespace qv::tools
