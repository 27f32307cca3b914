/*
 * Judges whether a package's inner files can work on the device, from their sizes and the
 * validator's bytes. CheckDeviceNeeds is the entry point: it counts the files, has the validator
 * examined as a script or an ELF program, and adds up the space needed. Bytes are fetched through
 * a PayloadReader, so the same checks serve a payload in a file and one in memory. A false return
 * means that a read failed; what is wrong with the package is reported as errors and warnings in
 * the findings, with a true return.
 */
#include "tools/common/device_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "tools/common/elf_identification.h"

namespace qv::tools {

namespace {

constexpr uint64_t kPageSize = 4096;
// The kernel reads this much of a program to tell a script from an ELF file,
// and takes a "#!" line from it.
constexpr std::size_t kExecHeadSize = 128;
// Smaller than kExecHeadSize, so the one read of the head also covers the ELF header fields used
// below.
constexpr std::size_t kElfHeaderSize = 52;  // 32-bit
constexpr uint32_t kEabiVersionMask = 0xFF000000;
constexpr uint32_t kEabiFloatHard = 0x400;
constexpr uint32_t kSectionArmAttributes = 0x70000003;
constexpr std::size_t kSectionHeaderSize = 40;
// This and the next limit bound how much a file's own header fields can make the tool read: a
// section table is at most 4096 * 40 = 163840 bytes.
constexpr std::size_t kMostSections = 4096;
constexpr std::size_t kMostAttributeBytes = 64 * 1024;
// The device's CPU: ARMv5TE (Tag_CPU_arch 4), without an FPU.
constexpr uint64_t kDeviceCpuArch = 4;

std::string Validator() { return "the validator (position 2)"; }

std::string MachineName(unsigned machine) {
  switch (machine) {
    case 3:
      return "x86";
    case 62:
      return "x86-64";
    case 183:
      return "64-bit ARM";
    default:
      return "machine " + std::to_string(machine);
  }
}

// Reads a little-endian number by going from the last byte to the first: the bytes 34 12 give
// 0x1234. The caller must have checked that offset + size lies within the string, and size must be
// at most 4 to fit the result. The cast keeps bytes from 0x80 up from being sign-extended.
uint32_t Little(const std::string& bytes, std::size_t offset, std::size_t size) {
  uint32_t value = 0;
  for (std::size_t i = size; i > 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[offset + i - 1]);
  }
  return value;
}

// A text for a message: bytes outside 0x20..0x7E as \xHH, a carriage return as \r.
std::string Printable(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte > 0x7e) {
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

constexpr const char* kDeviceInterpreters =
    "the device has /bin/sh, /bin/ash and /bin/busybox, and /usr/bin/env sh or ash";

// The "#!" line as the kernel takes it: the interpreter, then everything
// after it as one argument.
std::string ScriptProblem(const std::string& head) {
  // The head must begin with "#!". When it holds no newline, everything after these two characters
  // counts as the line. For "#!/bin/sh\n" the newline is at 9, so seven characters are taken.
  const std::size_t newline = head.find('\n');
  const std::string line =
      head.substr(2, newline == std::string::npos ? std::string::npos : newline - 2);
  if (!line.empty() && line.back() == '\r') {
    // This search cannot fail: the line ends in a carriage return, which is not a blank. For
    // "/bin/sh\r" the interpreter keeps the carriage return, and the message shows it as \r.
    const std::size_t first = line.find_first_not_of(" \t");
    const std::string interpreter = line.substr(first, line.find_first_of(" \t", first) - first);
    return Validator() + " is a script whose \"#!\" line ends in a carriage return (CRLF line " +
           "ends): the device would look for the interpreter \"" + Printable(interpreter) + "\"";
  }
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) {
    return Validator() + " is a script whose \"#!\" line names no interpreter";
  }
  const std::size_t end = line.find_first_of(" \t", start);
  const std::string interpreter = line.substr(start, end == std::string::npos ? end : end - start);
  // The argument stays one string, with only the blanks around it removed: "/usr/bin/env -S sh -e"
  // gives the interpreter "/usr/bin/env" and the argument "-S sh -e".
  std::string argument;
  if (end != std::string::npos) {
    const std::size_t first = line.find_first_not_of(" \t", end);
    if (first != std::string::npos) {
      argument = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
    }
  }
  // The argument does not matter for these, so "/bin/sh -e" is accepted.
  if (interpreter == "/bin/sh" || interpreter == "/bin/ash" || interpreter == "/bin/busybox") {
    return "";
  }
  if (interpreter == "/usr/bin/env") {
    // Whole-string matches: "sh" passes, while "sh -e" falls through to the check for blanks,
    // because env would look for a program of that full name.
    if (argument == "sh" || argument == "ash" || argument == "/bin/sh" || argument == "/bin/ash") {
      return "";
    }
    if (argument.empty()) return Validator() + " runs /usr/bin/env with no program to start";
    if (argument.find_first_of(" \t") != std::string::npos) {
      return Validator() + " runs /usr/bin/env with the one argument \"" + Printable(argument) +
             "\" (the kernel passes everything after the interpreter as one argument), which " +
             "names no program: " + kDeviceInterpreters;
    }
    return Validator() + " needs the interpreter " + Printable(argument) +
           " (through /usr/bin/env), which the device does not provide: " + kDeviceInterpreters;
  }
  return Validator() + " needs the interpreter " + Printable(interpreter) +
         ", which the device does not provide: " + kDeviceInterpreters;
}

// The Tag_CPU_arch value is the index into the table, so the order of the names matters: 4 is
// ARMv5TE and 10 is ARMv7. A value past the end, such as 16, is shown as a number.
std::string CpuArchName(uint64_t arch) {
  static const char* const kNames[] = {"a pre-ARMv4 CPU", "ARMv4",    "ARMv4T",  "ARMv5T",
                                       "ARMv5TE",         "ARMv5TEJ", "ARMv6",   "ARMv6KZ",
                                       "ARMv6T2",         "ARMv6K",   "ARMv7",   "ARMv6-M",
                                       "ARMv6S-M",        "ARMv7E-M", "ARMv8-A", "ARMv8-R"};
  if (arch < sizeof kNames / sizeof kNames[0]) return kNames[arch];
  return "CPU architecture " + std::to_string(arch);
}

// Indexed by the Tag_FP_arch value in the same way; 0 stands for no FPU.
std::string FpArchName(uint64_t arch) {
  static const char* const kNames[] = {"no FPU",    "VFPv1",     "VFPv2",
                                       "VFPv3",     "VFPv3-D16", "VFPv4",
                                       "VFPv4-D16", "ARMv8 FP",  "ARMv8 FP-D16"};
  if (arch < sizeof kNames / sizeof kNames[0]) return kNames[arch];
  return "FPU architecture " + std::to_string(arch);
}

// Decodes a variable-length number, seven bits per byte with the lowest first; a set high bit
// means that another byte follows. The bytes 80 01 give 0 + (1 << 7) = 128. False when the range
// ends inside the number or the tenth byte still asks for more. The position has moved past the
// bytes read in either case.
bool Uleb128(const std::string& bytes, std::size_t& at, std::size_t end, uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; at < end && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Moves past the terminating NUL, which must lie before `end`; on failure the position stays where
// it was.
bool SkipString(const std::string& bytes, std::size_t& at, std::size_t end) {
  const std::size_t nul = bytes.find('\0', at);
  if (nul == std::string::npos || nul >= end) return false;
  at = nul + 1;
  return true;
}

// What the "aeabi" attributes of the whole file say the program needs:
// Tag_CPU_arch (6), Tag_FP_arch (10) and Tag_ABI_VFP_args (28).
struct ArmAttributes {
  // Tells a recorded architecture 0 from a missing tag. The other two fields need no such flag,
  // since their defaults raise no complaint.
  bool cpuArchKnown = false;
  uint64_t cpuArch = 0;
  uint64_t fpArch = 0;
  bool vfpArguments = false;
};

// Reads the file-scope "aeabi" attributes of a .ARM.attributes section.
// Anything it cannot follow ends the reading: the attributes are advice.
ArmAttributes ParseArmAttributes(const std::string& bytes) {
  ArmAttributes attributes;
  // The section begins with the format version 'A'. Vendor sections follow, each a 4-byte length,
  // a NUL-terminated vendor name and then subsections made of a tag byte, a 4-byte size and their
  // contents.
  if (bytes.empty() || bytes[0] != 'A') return attributes;
  std::size_t at = 1;
  while (at + 4 <= bytes.size()) {
    const uint32_t length = Little(bytes, at, 4);
    // The length counts its own four bytes. A smaller value would keep the loop from moving on
    // properly, and one larger than the remaining bytes would lead outside the section.
    if (length < 4 || length > bytes.size() - at) break;
    const std::size_t sectionEnd = at + length;
    std::size_t cursor = at + 4;
    const std::size_t nameStart = cursor;
    if (!SkipString(bytes, cursor, sectionEnd)) break;
    // The comparison includes the NUL, so a longer name that merely starts with "aeabi" does not
    // match.
    const bool aeabi = bytes.compare(nameStart, cursor - nameStart, std::string("aeabi\0", 6)) == 0;
    while (aeabi && cursor + 5 <= sectionEnd) {
      const auto tag = static_cast<unsigned char>(bytes[cursor]);
      const uint32_t size = Little(bytes, cursor + 1, 4);
      // The size counts the five bytes of tag and size, so anything below 5 is malformed, and 0
      // would repeat this step forever.
      if (size < 5 || size > sectionEnd - cursor) break;
      const std::size_t end = cursor + size;
      if (tag == 1) {  // Tag_File: the attributes of the whole file
        std::size_t p = cursor + 5;
        while (p < end) {
          uint64_t attribute = 0;
          uint64_t value = 0;
          if (!Uleb128(bytes, p, end, attribute)) break;
          // Values carry no type of their own, so even attributes of no interest must be skipped
          // by the right rule, or the following ones would be misread. Above 32 an odd tag has a
          // string and an even one a number; 4 and 5 are strings below that limit.
          const bool isString = attribute == 4 || attribute == 5 || attribute == 65 ||
                                attribute == 67 || (attribute > 32 && attribute % 2 == 1);
          if (attribute == 32) {  // Tag_compatibility: a number, then a string
            if (!Uleb128(bytes, p, end, value) || !SkipString(bytes, p, end)) break;
          } else if (isString) {
            if (!SkipString(bytes, p, end)) break;
          } else {
            if (!Uleb128(bytes, p, end, value)) break;
            if (attribute == 6) {
              attributes.cpuArchKnown = true;
              attributes.cpuArch = value;
            } else if (attribute == 10) {
              attributes.fpArch = value;
            } else if (attribute == 28) {
              attributes.vfpArguments = value == 1;
            }
          }
        }
      }
      // Continues from the declared end, wherever the reading inside stopped; subsections with
      // another tag than Tag_File are passed over this way. Values found before a break are kept.
      cursor = end;
    }
    at = sectionEnd;
  }
  return attributes;
}

// The .ARM.attributes section of an ELF file whose header is `header`, or
// "" when it has none that can be read.
bool ReadArmAttributes(const std::string& header, const PayloadReader& read, uint64_t size,
                       std::string& attributes, std::string& error) {
  // An empty result with a true return covers a missing table, an unusual one and one that reaches
  // past the file; false is left for a failed read. The header must hold at least 52 bytes. The
  // fields are the section table's offset (32), entry size (46) and entry count (48).
  attributes.clear();
  const uint32_t tableOffset = Little(header, 32, 4);
  const uint32_t entrySize = Little(header, 46, 2);
  const uint32_t count = Little(header, 48, 2);
  // The sum is made in 64 bits, because a 32-bit offset near its maximum would wrap round and pass
  // the size check.
  if (tableOffset == 0 || count == 0 || count > kMostSections || entrySize != kSectionHeaderSize ||
      tableOffset + uint64_t{count} * kSectionHeaderSize > size) {
    return true;
  }
  std::string table;
  if (!read(tableOffset, count * kSectionHeaderSize, table, error)) return false;
  for (std::size_t i = 0; i + kSectionHeaderSize <= table.size(); i += kSectionHeaderSize) {
    // In a section header the type is at 4, the file offset at 16 and the size at 20. The first
    // section of this type settles the result, even when its range is refused.
    if (Little(table, i + 4, 4) != kSectionArmAttributes) continue;
    const uint32_t offset = Little(table, i + 16, 4);
    const uint32_t length = Little(table, i + 20, 4);
    if (length > kMostAttributeBytes || offset + uint64_t{length} > size) return true;
    return read(offset, length, attributes, error);
  }
  return true;
}

// The ELF interpreter (PT_INTERP) and the libraries (DT_NEEDED) of a
// 32-bit little-endian ELF file whose header is `header`: empty when it is
// linked statically. Read through the program headers; what cannot be read
// is left out rather than guessed.
struct DynamicNeeds {
  std::string interpreter;
  std::vector<std::string> libraries;
  // Set by a PT_DYNAMIC or a PT_INTERP segment, so it can be true while no interpreter or library
  // is named.
  bool dynamic = false;
};

bool ReadDynamicNeeds(const std::string& header, const PayloadReader& read, uint64_t size,
                      DynamicNeeds& needs, std::string& error) {
  constexpr uint32_t kLoad = 1, kDynamic = 2, kInterp = 3;
  constexpr std::size_t kProgramHeaderSize = 32;
  constexpr std::size_t kMostProgramHeaders = 256;
  constexpr std::size_t kMostDynamicBytes = 64 * 1024;
  constexpr std::size_t kLongestName = 256;
  // The program header table's offset, entry size and entry count. As with the sections, a table
  // that does not fit the file leaves the result empty without an error.
  const uint32_t tableOffset = Little(header, 28, 4);
  const uint32_t entrySize = Little(header, 42, 2);
  const uint32_t count = Little(header, 44, 2);
  if (tableOffset == 0 || count == 0 || count > kMostProgramHeaders ||
      entrySize != kProgramHeaderSize || tableOffset + uint64_t{count} * entrySize > size) {
    return true;
  }
  std::string table;
  if (!read(tableOffset, count * kProgramHeaderSize, table, error)) return false;
  struct Segment {
    uint32_t offset, vaddr, filesz;
  };
  std::vector<Segment> loads;
  Segment dynamic{0, 0, 0};
  for (std::size_t i = 0; i + kProgramHeaderSize <= table.size(); i += kProgramHeaderSize) {
    const uint32_t type = Little(table, i, 4);
    // The fields at 4, 8 and 16 of a program header: file offset, virtual address and size in the
    // file.
    const Segment segment{Little(table, i + 4, 4), Little(table, i + 8, 4),
                          Little(table, i + 16, 4)};
    // Loaded segments are collected for later, when the string table's address has to be turned
    // into a file offset.
    if (type == kLoad) loads.push_back(segment);
    if (type == kDynamic) {
      dynamic = segment;
      needs.dynamic = true;
    }
    if (type == kInterp && segment.offset + uint64_t{segment.filesz} <= size) {
      needs.dynamic = true;
      std::string name;
      // At most 256 bytes are read, whatever the segment claims; the name ends at its first NUL.
      if (!read(segment.offset, std::min<std::size_t>(segment.filesz, kLongestName), name, error)) {
        return false;
      }
      needs.interpreter = name.substr(0, name.find('\0'));
    }
  }
  // The size is still 0 when there was no PT_DYNAMIC segment, so this also ends the work for such
  // files.
  if (dynamic.filesz == 0 || dynamic.filesz > kMostDynamicBytes ||
      dynamic.offset + uint64_t{dynamic.filesz} > size) {
    return true;
  }
  std::string entries;
  if (!read(dynamic.offset, dynamic.filesz, entries, error)) return false;
  // Library names are offsets into the string table, whose entry may come after theirs. They are
  // gathered first and resolved once the whole list has been read.
  std::vector<uint32_t> neededOffsets;
  uint64_t stringTable = 0;
  bool stringTableKnown = false;
  for (std::size_t i = 0; i + 8 <= entries.size(); i += 8) {
    const uint32_t tag = Little(entries, i, 4);
    if (tag == 0) break;  // DT_NULL
    if (tag == 1) neededOffsets.push_back(Little(entries, i + 4, 4));
    if (tag == 5) {  // DT_STRTAB, an address: found in the file through its segment
      const uint32_t address = Little(entries, i + 4, 4);
      for (const Segment& load : loads) {
        // The first comparison keeps the subtraction from wrapping. With a segment at offset
        // 0x1000 and address 0x11000, the string table address 0x11234 is found at 0x1000 + 0x234
        // = 0x1234.
        if (address >= load.vaddr && address - load.vaddr < load.filesz) {
          stringTable = uint64_t{load.offset} + (address - load.vaddr);
          stringTableKnown = true;
        }
      }
    }
  }
  for (const uint32_t offset : neededOffsets) {
    // An unreadable name still gets an entry, so the warning lists as many libraries as the file
    // asks for.
    if (!stringTableKnown || stringTable + offset >= size) {
      needs.libraries.push_back("(a library whose name cannot be read)");
      continue;
    }
    std::string name;
    // The name's length is unknown, so a fixed amount is read and cut at the NUL; near the end of
    // the file the reader returns fewer bytes.
    if (!read(stringTable + offset, kLongestName, name, error)) return false;
    needs.libraries.push_back(Printable(name.substr(0, name.find('\0'))));
  }
  return true;
}

// The first line of a script that holds a carriage return (1 for the
// first), 0 when none does. The script is its text up to its first NUL
// byte: a self-extracting installer's appended archive is not its text.
bool CarriageReturnLine(uint64_t size, const PayloadReader& read, uint64_t& line,
                        std::string& error) {
  constexpr std::size_t kPiece = 64 * 1024;
  line = 0;
  // Counted across the pieces, so line numbers stay right in long scripts. For "#!/bin/sh\nexit
  // 0\r\n" the newline raises it to 2 before the carriage return is met.
  uint64_t lineNumber = 1;
  for (uint64_t at = 0; at < size; at += kPiece) {
    std::string piece;
    if (!read(at, kPiece, piece, error)) return false;
    for (const char c : piece) {
      if (c == '\0') return true;
      if (c == '\r') {
        line = lineNumber;
        return true;
      }
      if (c == '\n') ++lineNumber;
    }
    if (piece.size() < kPiece) break;
  }
  return true;
}

// Every reason the device cannot run the validator: empty when it can.
bool ValidatorProblems(uint64_t size, const PayloadReader& read, std::vector<std::string>& problems,
                       std::vector<std::string>& warnings, std::string& error) {
  // The checks run from the general to the particular, and most return at the first problem
  // because the later ones rely on what the earlier ones established.
  if (size == 0) {
    problems.push_back(Validator() + " is empty: the device cannot run it");
    return true;
  }
  std::string head;
  // This single read serves the script check and the ELF header. A payload shorter than 128 bytes
  // gives a shorter head, which the comparisons below tolerate.
  if (!read(0, kExecHeadSize, head, error)) return false;
  if (head.compare(0, 2, "#!") == 0) {
    const std::string problem = ScriptProblem(head);
    if (!problem.empty()) problems.push_back(problem);
    uint64_t line = 0;
    if (!CarriageReturnLine(size, read, line, error)) return false;
    // A carriage return in the "#!" line is told of above.
    if (line > 1) {
      problems.push_back(Validator() + " is a script with a carriage return in line " +
                         std::to_string(line) +
                         " (CRLF line ends): the device's shell takes it as part of the line");
    }
    return true;
  }
  if (head.compare(0, 5, "\xEF\xBB\xBF#!") == 0) {
    problems.push_back(Validator() +
                       " begins with a UTF-8 byte-order mark before \"#!\": the kernel finds no "
                       "\"#!\" line, so the device cannot run it (save it without the mark)");
    return true;
  }
  const elf::Identification id = elf::Identify(head);
  if (!id.magic) {
    problems.push_back(Validator() +
                       " is not a runnable program: it begins with neither \"#!\" nor an ELF "
                       "header");
    return true;
  }
  // Comes before the length check, so that a 64-bit file is named as such even when it is cut
  // short.
  if (id.HasClass() && id.elfClass != elf::kClass32) {
    problems.push_back(Validator() + " is a 64-bit ELF file: the device runs 32-bit ARM programs");
    return true;
  }
  // The fixed offsets read from here on, up to the section count at 48, need the full 32-bit
  // header.
  if (head.size() < kElfHeaderSize) {
    problems.push_back(Validator() + " is a truncated ELF file");
    return true;
  }
  if (id.encoding != elf::kLittleEndian) {
    problems.push_back(Validator() +
                       " is a big-endian ELF file: the device runs little-endian 32-bit ARM");
    return true;
  }
  if (!id.IsProgram()) {
    problems.push_back(Validator() + " is an ELF file but not an executable (type " +
                       std::to_string(id.type) + ")");
    return true;
  }
  if (id.machine != elf::kMachineArm) {
    problems.push_back(Validator() + " is an ELF executable for " + MachineName(id.machine) +
                       ", not for 32-bit ARM");
    return true;
  }
  // The top byte of the flags is the EABI version: 0x05000400 gives version 5 with the hard-float
  // bit set. Version 0 and versions above 5 are refused.
  const uint32_t flags = Little(head, 36, 4);
  const uint32_t eabi = (flags & kEabiVersionMask) >> 24;
  if (eabi == 0 || eabi > 5) {
    problems.push_back(Validator() + " is an ARM program without a known EABI version (ELF " +
                       "flags version " + std::to_string(eabi) +
                       "): the device runs EABI programs (arm-linux-gnueabi)");
    return true;
  }
  std::string attributeBytes;
  if (!ReadArmAttributes(head, read, size, attributeBytes, error)) return false;
  const ArmAttributes attributes = ParseArmAttributes(attributeBytes);
  // Either mark is enough, the header flag or the build attribute. From here on problems add up
  // instead of ending the check, so one run can report the float ABI, the CPU and the FPU
  // together.
  if ((flags & kEabiFloatHard) != 0 || attributes.vfpArguments) {
    problems.push_back(Validator() +
                       " is a hard-float ARM program (arm-linux-gnueabihf): the device runs "
                       "soft-float programs (arm-linux-gnueabi, -mfloat-abi=soft)");
  }
  // Architectures up to the device's own pass: 4 is accepted, 5 (ARMv5TEJ) is reported. A file
  // without the tag is not judged.
  if (attributes.cpuArchKnown && attributes.cpuArch > kDeviceCpuArch) {
    problems.push_back(Validator() + " needs " + CpuArchName(attributes.cpuArch) +
                       " (Tag_CPU_arch of its .ARM.attributes): the device's CPU is ARMv5TE");
  }
  if (attributes.fpArch != 0) {
    problems.push_back(Validator() + " needs an FPU, " + FpArchName(attributes.fpArch) +
                       " (Tag_FP_arch of its .ARM.attributes): the device has none");
  }
  DynamicNeeds needs;
  if (!ReadDynamicNeeds(head, read, size, needs, error)) return false;
  // A warning and not a problem, because the validator may well run if the device has these files.
  if (needs.dynamic) {
    std::string what;
    if (!needs.interpreter.empty()) what = "the interpreter " + Printable(needs.interpreter);
    if (!needs.libraries.empty()) {
      // Joins the parts into one phrase, such as "the interpreter X and the libraries Y, Z"; "and"
      // is left out when no interpreter was found.
      what += std::string(what.empty() ? "" : " and ") +
              (needs.libraries.size() == 1 ? "the library " : "the libraries ");
      for (std::size_t i = 0; i < needs.libraries.size(); ++i) {
        what += (i == 0 ? "" : ", ") + needs.libraries[i];
      }
    }
    warnings.push_back(Validator() + " is linked dynamically" +
                       (what.empty() ? std::string() : ": it needs " + what) +
                       ", which the device must have (the tool does not know the device's "
                       "libraries; a static validator needs none)");
  }
  return true;
}

// Rounds up to whole pages: 0 stays 0, 4096 stays 4096 and 4097 becomes 8192.
uint64_t Pages(uint64_t size) { return (size + kPageSize - 1) / kPageSize * kPageSize; }

}  // namespace

// Looks the position up in the shared layout table; a position without an entry there is "unused".
std::string InnerFileUse(std::size_t position) {
  for (const qv::upgrader::layout::InstalledInnerFile& file :
       qv::upgrader::layout::kInstalledInnerFiles) {
    if (file.position == position) return file.use;
  }
  return "unused";
}

// The returned reader takes positions relative to the payload, which starts at `offset` in the
// file. It opens the file anew in each call, so it holds no descriptor between calls, but the path
// must stay valid for as long as it is used.
PayloadReader FilePayloadReader(const std::string& path, uint64_t offset, uint64_t size) {
  return [path, offset, size](uint64_t at, std::size_t length, std::string& bytes,
                              std::string& error) {
    bytes.clear();
    if (at >= size) return true;
    // Requests are cut at the payload's end: of 100 bytes, asking for 128 at 90 yields 10. The
    // checks above rely on this when they read fixed amounts.
    if (length > size - at) length = static_cast<std::size_t>(size - at);
    const qv::upgrader::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Saved at once, since later calls may change errno before the message is made.
    const int openError = errno;
    bytes.resize(length);
    if (!fd.Valid() ||
        !qv::upgrader::utils::ReadExactlyAt(fd.Get(), &bytes[0], length, offset + at)) {
      error = qv::upgrader::utils::SystemErrorText("Couldn't read ", path,
                                                   fd.Valid() ? EIO : openError);
      return false;
    }
    return true;
  };
}

// The reader keeps a reference to the string, so the payload must outlive it. Like the file
// reader, it returns fewer bytes at the end and none past it.
PayloadReader MemoryPayloadReader(const std::string& payload) {
  return [&payload](uint64_t at, std::size_t length, std::string& bytes, std::string&) {
    bytes = at < payload.size() ? payload.substr(static_cast<std::size_t>(at), length) : "";
    return true;
  };
}

bool CheckDeviceNeeds(const std::vector<uint64_t>& sizes, const PayloadReader& validator,
                      DeviceFindings& findings, std::string& error) {
  // Collected apart and handed over at the end, so a failed read leaves the caller's findings as
  // they were.
  DeviceFindings found;
  if (sizes.size() < kDeviceInnerFiles) {
    found.errors.push_back(std::to_string(sizes.size()) +
                           (sizes.size() == 1 ? " inner file" : " inner files") +
                           ": the device needs " + std::to_string(kDeviceInnerFiles));
  }
  // Skipped when the package is too short to have a validator; the missing files have been
  // reported by then.
  if (sizes.size() > kValidatorPosition &&
      !ValidatorProblems(sizes[kValidatorPosition], validator, found.errors, found.warnings,
                         error)) {
    return false;
  }
  // Each file is rounded up separately, since files do not share pages: three files of one byte
  // need 12288 bytes. Files past the device's count are left out.
  uint64_t ramDisk = 0;
  for (std::size_t position = kValidatorPosition;
       position < sizes.size() && position < kDeviceInnerFiles; ++position) {
    ramDisk += Pages(sizes[position]);
  }
  if (ramDisk > kDeviceRamDiskBytes) {
    found.errors.push_back("positions 2, 3 and 4 need " + std::to_string(ramDisk) +
                           " bytes of the RAM disk (in 4 KiB pages): the device's holds " +
                           std::to_string(kDeviceRamDiskBytes) + " (" +
                           std::to_string(kDeviceRamDiskBytes >> 20) + "M)");
  }
  // The plain sum without rounding, so the same three files count as 3 bytes here. Going over this
  // limit gives a warning, because more space than the guaranteed amount may be free.
  uint64_t extracted = 0;
  for (std::size_t position = kValidatorPosition;
       position < sizes.size() && position < kDeviceInnerFiles; ++position) {
    extracted += sizes[position];
  }
  if (extracted > kDeviceGuaranteedFreeBytes) {
    found.warnings.push_back(
        "positions 2-4 need " + std::to_string(extracted) + " bytes; the device guarantees " +
        std::to_string(kDeviceGuaranteedFreeBytes) + " free on / for their extraction");
  }
  findings = found;
  return true;
}

}  // namespace qv::tools
