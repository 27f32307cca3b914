// Builds upgrade packages: the producer's side of the package format.
//
// The writer streams every payload through a fixed buffer (constant memory,
// whatever the payload sizes), computes every digest, and writes the result
// to a temporary file beside the target that is renamed into place only when
// the whole package has been written, so a failed write leaves no package.
// The same inputs always give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::upgradeFile {

// Field values of the outer header. Texts are padded with NUL bytes to their
// field width; a text longer than its field is refused.
struct PackageFields {
  uint16_t shortNumber = 0;
  std::string textA;  // 32 bytes
  std::string textB;  // 16 bytes
  std::string textC;  // 8 bytes
  uint32_t numberA = 0;
  std::string textD;  // 8 bytes
  std::string textE;  // 8 bytes
  uint32_t numberB = 0;
};

// One inner file: its header fields and where its payload comes from.
struct InnerFileSource {
  uint32_t numberA = 0;
  uint32_t numberB = 0;
  std::string textA;  // 32 bytes

  // The payload is the contents of payloadPath when it is not empty,
  // otherwise the bytes of payloadBytes.
  std::string payloadPath;
  std::string payloadBytes;

  static InnerFileSource FromFile(const std::string& path);
  static InnerFileSource FromBytes(const std::string& bytes);
};

class PackageWriter {
 public:
  PackageWriter() = default;
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  // Writes a package of `innerFiles` (at least one, in position order) to
  // `outputPath`. True when the complete package is in place; false with
  // ErrorMessage() set otherwise, and then no file exists at `outputPath`
  // that this call created (an earlier file there is left untouched).
  bool Write(const std::string& outputPath, const PackageFields& fields,
             const std::vector<InnerFileSource>& innerFiles);

  // The same package as bytes in memory, for tests and small tools.
  // False with ErrorMessage() set when the inputs are refused.
  bool WriteToString(const PackageFields& fields, const std::vector<InnerFileSource>& innerFiles,
                     std::string& package);

  const std::string& ErrorMessage() const { return errorMessage; }

 private:
  std::string errorMessage;
};

}  // namespace qv::upgradeFile
