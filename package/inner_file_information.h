// The decoded inner header of one inner file of an upgrade package.
//
// ParseHeader recognises and decodes an inner header but does not test its
// digest: the inner digest also covers the payload, so the reader computes it
// while streaming and hands it to ValidateMD5Hash.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qv::upgradeFile {

class InnerFileInformation {
 public:
  InnerFileInformation() = default;

  // Decodes the inner header at `buffer` (`length` valid bytes, the first 128
  // used). True when the buffer is long enough and the identity bytes are
  // right; false with ErrorMessage() set otherwise, and then nothing is
  // decoded. A wrong stored digest is not detected here.
  bool ParseHeader(const unsigned char* buffer, unsigned length);

  // True exactly when `length` is at least 16 and the first 16 bytes at
  // `computedDigest` equal the stored digest.
  bool ValidateMD5Hash(unsigned char* computedDigest, unsigned length) const;

  unsigned FileSize() const { return fileSize; }

  uint32_t NumberA() const { return numberA; }
  uint32_t NumberB() const { return numberB; }
  const std::string& TextA() const { return textA; }
  const std::array<unsigned char, 16>& Digest() const { return digest; }
  const std::string& ErrorMessage() const { return errorMessage; }

 private:
  uint32_t numberA = 0;
  uint32_t numberB = 0;
  uint32_t fileSize = 0;
  std::string textA;
  std::array<unsigned char, 16> digest{};
  std::string errorMessage;
};

}  // namespace qv::upgradeFile
