// What verify and info say about the bytes after a package's end: no
// signature block, a sound one, or one that is damaged.
#pragma once

#include <string>

#include "tools/common/package_signing.h"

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

// For bytes after the package that are no signature block (they do not
// begin with its magic): "N bytes after the package are not a signature
// block: a signing device refuses the package (<its reason>)". Empty when
// the file ends at the package or a block follows it.
std::string NotABlockWarning(const PackageSignatureState& state);

// The signing device's reason for the bytes after the package when no
// trusted key is asked for: its text ("No signature", "Malformed signature
// block", ...), or "" when a sound block follows.
std::string UnkeyedFailureText(const PackageSignatureState& state);

}  // namespace qv::tools
