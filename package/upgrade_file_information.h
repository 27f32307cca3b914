// The decoded outer header of an upgrade package.
//
// ParseHeader recognises an outer header by its identity bytes, decodes its
// fields and tests the header against its own MD5 digest. Only fileSize has a
// meaning to the system; the other fields are held as found.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qv::upgradeFile {

// Why ParseHeader last failed, for callers to decide by; ErrorMessage()
// holds its text.
enum class HeaderFault {
  kNone,
  kShortBuffer,  // "Buffer is smaller than header size"
  kIdentity,     // "Header identity failed"
  kDigest,       // "Header MD5 check failed"
};

class UpgradeFileInformation {
 public:
  UpgradeFileInformation() = default;

  // Decodes and tests the outer header at `buffer`, of which `length` bytes
  // are valid (only the first 128 are used). True when the identity bytes and
  // the digest are right; `parsed` then becomes true. On a digest mismatch the
  // fields keep their newly decoded values; on a short buffer or a wrong
  // identity nothing is decoded. The reason of a failure goes to Fault() and
  // ErrorMessage(); a success clears neither.
  bool ParseHeader(const unsigned char* buffer, unsigned length);

  // Always 128: the size of an outer (and of an inner) header.
  unsigned HeaderSize() const;
  unsigned FileSize() const { return fileSize; }

  bool Parsed() const { return parsed; }
  uint16_t ShortNumber() const { return shortNumber; }
  const std::string& TextA() const { return textA; }
  const std::string& TextB() const { return textB; }
  const std::string& TextC() const { return textC; }
  uint32_t NumberA() const { return numberA; }
  const std::string& TextD() const { return textD; }
  const std::string& TextE() const { return textE; }
  uint32_t NumberB() const { return numberB; }
  const std::array<unsigned char, 16>& Digest() const { return digest; }
  const std::string& ErrorMessage() const { return errorMessage; }
  HeaderFault Fault() const { return fault; }

 private:
  bool parsed = false;
  uint16_t shortNumber = 0;
  std::string textA;
  std::string textB;
  std::string textC;
  uint32_t numberA = 0;
  std::string textD;
  std::string textE;
  uint32_t numberB = 0;
  uint32_t fileSize = 0;
  std::array<unsigned char, 16> digest{};
  std::string errorMessage;
  HeaderFault fault = HeaderFault::kNone;
};

}  // namespace qv::upgradeFile
