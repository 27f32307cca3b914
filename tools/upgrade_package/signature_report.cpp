/*
 * Judges the bytes after a package by running the signature check with no trusted keys and a
 * minimum version of 0, then reading the failure it ends in. SummariseSignature turns that into
 * flags and a block, and the two text functions word it for messages.
 */
#include "tools/upgrade_package/signature_report.h"

#include <algorithm>

namespace qv::tools {

namespace sf = qv::upgradeFile::signatureFormat;
using qv::upgradeFile::SignatureFailure;

SignatureSummary SummariseSignature(const PackageSignatureState& state) {
  SignatureSummary summary;
  // A block of the first version is a block too, one a device refuses.
  summary.present =
      state.tailLength >= sf::kMagicSize &&
      (std::equal(sf::kMagic, sf::kMagic + sf::kMagicSize, state.tail.begin()) ||
       std::equal(sf::kOlderMagic, sf::kOlderMagic + sf::kMagicSize, state.tail.begin()));
  if (!summary.present) return summary;
  qv::upgradeFile::SignatureCheckResult result;
  state.Check({}, 0, result);
  // With no key to trust, even a faultless block ends in kNoTrustedSignature, so that failure
  // means sound.
  summary.sound = result.failure == SignatureFailure::kNoTrustedSignature;
  // A wrong length or digest is found only in fields that could be read, so the block still tells
  // its version and keys.
  summary.decoded = summary.sound || result.failure == SignatureFailure::kLengthMismatch ||
                    result.failure == SignatureFailure::kDigestMismatch;
  if (summary.decoded) summary.block = result.block;
  if (!summary.sound) summary.error = qv::upgradeFile::SignatureFailureText(result);
  return summary;
}

std::string UnkeyedFailureText(const PackageSignatureState& state) {
  qv::upgradeFile::SignatureCheckResult result;
  if (state.Check({}, 0, result) || result.failure == SignatureFailure::kNoTrustedSignature) {
    return "";
  }
  return qv::upgradeFile::SignatureFailureText(result);
}

std::string NotABlockWarning(const PackageSignatureState& state) {
  if (state.fileLength <= state.packageEnd || SummariseSignature(state).present) return "";
  const uint64_t bytes = state.fileLength - state.packageEnd;
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " after the package " +
         (bytes == 1 ? "is" : "are") +
         " not a signature block: a signing device refuses the package (" +
         UnkeyedFailureText(state) + ")";
}

}  // namespace qv::tools
