// What verify and info say about the bytes after a package's end: no
// signature block, a sound one, or one that is damaged.
#pragma once

#include <string>

#include "tools/upgrade_package/package_signing.h"

namespace qv::tools {

struct SignatureSummary {
  // The bytes after the package begin with the block's magic (of either
  // version). Other bytes there are no block: a default build ignores them.
  bool present = false;
  bool sound = false;    // well formed, covering the package, its digest right
  std::string error;     // when present and not sound: the device's text
  bool decoded = false;  // the block's fields mean something
  qv::upgradeFile::SignatureBlock block;
};

// The signature block of a valid package, as read for info and verify.
struct SignatureView {
  bool read = false;
  PackageSignatureState state;
  SignatureSummary summary;
};

// Judges the block of `state`, which must hold the package's digest.
SignatureSummary SummariseSignature(const PackageSignatureState& state);

}  // namespace qv::tools
