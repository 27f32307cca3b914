// Builds upgrade packages: the producer's side of the package format.
//
// The writer streams every payload through a fixed 64 KiB buffer (constant memory,
// whatever the payload sizes), computes every digest, and writes the result
// to a temporary file beside the target that is renamed into place only when
// the whole package has been written, so a failed write leaves no package.
// The same inputs always give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::upgradeFile {

// What the format's size limits say about a list of payload sizes.
struct PayloadSizeCheck {
  enum class Problem {
    None,
    NoInnerFile,       // a package holds at least one inner file
    PayloadTooLarge,   // a payload of 4 GiB or more: its size is a 32-bit field
    PackageTooLong,    // headers and payloads would reach 4 GiB: offsets are 32-bit
    UnreachableEmpty,  // an empty payload after the last non-empty one: a reader
                       // ends the package before it
  };
  Problem problem = Problem::None;
  std::size_t position = 0;      // the inner file that breaks the limit
  uint64_t payloadSize = 0;      // PayloadTooLarge: its size
  uint64_t payloadTotal = 0;     // PackageTooLong: the payloads up to `position`, added up
  uint64_t packageLength = 0;    // PackageTooLong: the package up to `position`; None: in all
  std::size_t lastNonEmpty = 0;  // UnreachableEmpty: where a reader ends the package
};

// Checks `payloadSizes` (in position order) against every size limit of the
// format. True when a package of such payloads can be written and read back
// whole, with `check.packageLength` its length; false with the first problem
// described in `check`. The writer refuses exactly what this refuses.
bool CheckPayloadSizes(const std::vector<uint64_t>& payloadSizes, PayloadSizeCheck& check);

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
