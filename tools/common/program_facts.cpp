/*
 * Reads an ELF file's headers and build note from its bytes, without running it, and puts the
 * result into one line of text. ReadProgramFacts checks the file's kind and size, loads it whole
 * and hands the bytes to ParseProgramFacts, which picks its field offsets by ELF class and sends
 * the note areas through ScanNotes. ScanNotes gives the description of a matching note to
 * ParseNoteText, which fills the facts. The caller's facts are assigned only after the last check,
 * so a refusal leaves them as they were. DescribeProgram works from the facts alone.
 */
#include "tools/common/program_facts.h"

#include <sys/stat.h>

#include <cerrno>

#include "cli/command_line.h"
#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "tools/common/elf_identification.h"

namespace qv::tools {

namespace {

// ELF segment and section types used here (the System V ABI).
constexpr uint32_t kSegmentInterpreter = 3;
// Program headers and section headers number their types separately: a note is 4 in the first and
// 7 in the second.
constexpr uint32_t kSegmentNote = 4;
constexpr uint32_t kSectionNote = 7;
// A program larger than this is not an upgrader.
constexpr uint64_t kLargestProgram = 512ull << 20;

// Bounds-checked reads of the file's bytes in its own byte order.
class ElfBytes {
 public:
  ElfBytes(const std::string& bytes, bool littleEndian)
      : bytes_(bytes), littleEndian_(littleEndian) {}

  bool Has(uint64_t offset, uint64_t length) const {
    // Subtracts rather than adds, since offset + length could wrap for huge numbers from the file.
    // With 100 bytes, offset 90 and length 20 compares 20 with 10 and fails.
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  // Callers check Has() first.
  uint64_t Unsigned(uint64_t offset, unsigned width) const {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      // Goes from the most significant byte down in either order. For a little-endian width of 4
      // the indexes run 3, 2, 1, 0, so bytes 34 12 00 00 give 0x1234.
      const unsigned index = littleEndian_ ? width - 1 - i : i;
      value = (value << 8) | static_cast<unsigned char>(bytes_[offset + index]);
    }
    return value;
  }
  std::string Text(uint64_t offset, uint64_t length) const {
    return bytes_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }

 private:
  // A reference, not a copy: the string given to the constructor must outlive this object.
  const std::string& bytes_;
  bool littleEndian_;
};

// The machine number alone does not settle the name: MIPS and RISC-V use one number for both
// widths, so the ELF class decides there.
std::string ArchitectureName(unsigned machine, bool elf64) {
  switch (machine) {
    case 3:
      return "x86 32-bit";
    case 8:
      return elf64 ? "MIPS 64-bit" : "MIPS 32-bit";
    case elf::kMachineArm:
      return "ARM 32-bit";
    case 62:
      return "x86-64";
    case 183:
      return "AArch64";
    case 243:
      return elf64 ? "RISC-V 64-bit" : "RISC-V 32-bit";
    default:
      return std::string("ELF machine ") + std::to_string(machine) + (elf64 ? " (64-bit)" : "");
  }
}

bool IsKeyId(const std::string& text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    // Upper-case digits are refused, so an id has a single spelling.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A text of the note for a terminal: a crafted note could otherwise move
// the cursor and overdraw the trusted key ids. Bytes 0x20 to 0x7E stand for
// themselves except '\', written \\; every other byte is \xHH, as in the
// tool's text fields (field_format.h).
std::string NoteText(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    // Unsigned, because a plain char may be negative and the shift below would then index before
    // kDigits. An escape byte, 0x1B, gives digits 1 and 11 and is written \x1b.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte <= 0x7E) {
      out += c;
    } else {
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
  }
  return out;
}

// Reads the note's description, lines of "field=value". Fields this tool
// does not know are left alone: a later build may add some.
bool ParseNoteText(const std::string& text, ProgramFacts& facts, std::string& problem) {
  bool keysSeen = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      problem = "a line without its end";
      return false;
    }
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // The first '=' splits the line, so a value may hold more of them: "a=b=c" is field "a" with
    // value "b=c".
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      problem = "a line without '='";
      return false;
    }
    const std::string field = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (field == "trustedKeyIds") {
      std::size_t from = 0;
      // Runs at least once, so an empty value is read as one empty id and refused. A trailing
      // comma leaves an empty last piece, which is refused too.
      while (true) {
        const std::size_t comma = value.find(',', from);
        const std::string id =
            value.substr(from, comma == std::string::npos ? comma : comma - from);
        if (!IsKeyId(id)) {
          problem = "key id \"" + NoteText(id) + "\" is not 16 hex digits";
          return false;
        }
        // A second trustedKeyIds line would add to the list, while the other fields keep the last
        // value given.
        facts.trustedKeyIds.push_back(id);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
      keysSeen = true;
    } else if (field == "minimumSecurityVersion") {
      uint64_t version = 0;
      std::string error;
      // The limit of UINT32_MAX is what lets the cast below keep the whole number.
      if (!cli::ParseUnsigned(value, UINT32_MAX, version, error)) {
        problem = "minimum security version \"" + NoteText(value) + "\": " + NoteText(error);
        return false;
      }
      facts.minimumSecurityVersion = static_cast<uint32_t>(version);
    } else if (field == "deviceClass") {
      facts.deviceClass = value;
    } else if (field == "securityVersionFile") {
      // An empty value still sets the field, which DescribeProgram tells apart from an unset one.
      facts.securityVersionFile = value;
    } else if (field == "outcomeFile") {
      facts.outcomeFile = value;
    } else if (field == "validatorFacts") {
      facts.validatorFacts = value == "1";
    }
  }
  // A default build's note says only what it keeps on the device.
  if (!keysSeen && !facts.minimumSecurityVersion && (facts.outcomeFile || facts.validatorFacts)) {
    return true;
  }
  // Past the default build's case, keys and minimum version must both be there: a note with an
  // outcome file and a minimum version but no keys is refused here.
  if (!keysSeen || !facts.minimumSecurityVersion) {
    problem = "no trusted key ids or no minimum security version";
    return false;
  }
  return true;
}

// Walks the notes in [offset, offset + size) and reads the build note when
// it is among them. `found` counts the build notes seen.
bool ScanNotes(const ElfBytes& elf, uint64_t offset, uint64_t size, uint64_t alignment,
               ProgramFacts& facts, unsigned& found, std::string& problem) {
  // Checking the whole area once keeps offset + size from wrapping and lets the walk compare with
  // `end` alone.
  if (!elf.Has(offset, size)) {
    problem = "a note area beyond the end of the file";
    return false;
  }
  // Every alignment but 8 counts as 4, 0 and 1 included, so `padded` never divides by zero.
  const uint64_t align = alignment == 8 ? 8 : 4;
  // Rounds up to a multiple: with 4, 13 becomes 16 and 16 stays 16.
  const auto padded = [align](uint64_t n) { return (n + align - 1) / align * align; };
  uint64_t at = offset;
  const uint64_t end = offset + size;
  // A note starts with three 4-byte words. `at` never passes `end`, so the subtraction cannot
  // wrap, and a remainder shorter than 12 bytes is ignored.
  while (end - at >= 12) {
    const uint64_t nameSize = elf.Unsigned(at, 4);
    const uint64_t descriptionSize = elf.Unsigned(at + 4, 4);
    const uint64_t type = elf.Unsigned(at + 8, 4);
    const uint64_t nameAt = at + 12;
    // With 8-byte alignment (.note.gnu.property of 64-bit programs) the
    // description starts at the next multiple of 8 from the note's start.
    if (nameSize > end - nameAt) {
      problem = "a note that runs past its area";
      return false;
    }
    // The padding counts from the note's start, header included. An 11-byte name gives 12 + 11 =
    // 23, so the description starts 24 bytes in.
    const uint64_t descriptionAt = at + padded(12 + nameSize);
    if (descriptionAt > end || descriptionSize > end - descriptionAt) {
      problem = "a note that runs past its area";
      return false;
    }
    const std::string name = elf.Text(nameAt, nameSize);
    // sizeof counts the terminating NUL, which the name in a note includes: all 11 bytes have to
    // match.
    if (name == std::string(kBuildNoteOwner, sizeof kBuildNoteOwner) && type == kBuildNoteType) {
      // The walk goes on after a match so that ParseProgramFacts can refuse a file with two build
      // notes, whose fields would be mixed in one ProgramFacts.
      ++found;
      if (!ParseNoteText(elf.Text(descriptionAt, descriptionSize), facts, problem)) return false;
    }
    const uint64_t next = at + padded(descriptionAt - at + descriptionSize);
    // The last note may lack its final padding. It has been read by then, so this ends the walk
    // without an error.
    if (next <= at || next > end) break;
    at = next;
  }
  return true;
}

}  // namespace

bool ProgramFacts::IsArm32() const { return machine == elf::kMachineArm && !elf64; }

bool ParseProgramFacts(const std::string& bytes, const std::string& name, ProgramFacts& facts,
                       std::string& error) {
  const auto refuse = [&error, &name](const std::string& why) {
    error = name + ": " + why;
    return false;
  };
  const elf::Identification id = elf::Identify(bytes);
  if (!id.HasIdent() || !id.magic) return refuse("not an ELF program");
  // Class and byte order have to be settled before ElfBytes is made, since the offsets and reads
  // below depend on them.
  if (!id.KnownClassAndOrder()) return refuse("an ELF file of an unknown class or byte order");
  const bool elf64 = id.elfClass == elf::kClass64;
  const ElfBytes elf(bytes, id.encoding == elf::kLittleEndian);
  const uint64_t headerSize = elf64 ? 64 : 52;
  // Covers the fixed header reads below: the last ends at byte 62 of 64, or 50 of 52 in a 32-bit
  // file.
  if (!elf.Has(0, headerSize)) return refuse("a truncated ELF header");

  ProgramFacts result;
  result.elf64 = elf64;
  result.machine = id.machine;
  result.architecture = ArchitectureName(result.machine, elf64);
  if (!id.IsProgram()) {
    return refuse("an ELF file but not a program (type " + std::to_string(id.type) + ")");
  }
  // Each pair is the field's place in the 64-bit and in the 32-bit header, where file offsets take
  // 8 and 4 bytes.
  const uint64_t segmentsAt = elf.Unsigned(elf64 ? 32 : 28, elf64 ? 8 : 4);
  const uint64_t sectionsAt = elf.Unsigned(elf64 ? 40 : 32, elf64 ? 8 : 4);
  const uint64_t segmentEntry = elf.Unsigned(elf64 ? 54 : 42, 2);
  const uint64_t segmentCount = elf.Unsigned(elf64 ? 56 : 44, 2);
  const uint64_t sectionEntry = elf.Unsigned(elf64 ? 58 : 46, 2);
  const uint64_t sectionCount = elf.Unsigned(elf64 ? 60 : 48, 2);
  const uint64_t segmentSize = elf64 ? 56 : 32;
  const uint64_t sectionSize = elf64 ? 64 : 40;
  if (segmentCount == 0) return refuse("an ELF file without program headers");
  // Entries may be larger than the known layout, so the loops step by the file's own entry size.
  // The product of two 16-bit numbers cannot overflow here.
  if (segmentEntry < segmentSize || !elf.Has(segmentsAt, segmentEntry * segmentCount)) {
    return refuse("damaged program headers");
  }

  unsigned found = 0;
  std::string problem;
  bool interpreter = false;
  // An absent or damaged section table is not refused; the note segments are used in its place.
  const bool sections = sectionCount != 0 && sectionEntry >= sectionSize &&
                        elf.Has(sectionsAt, sectionEntry * sectionCount);
  for (uint64_t i = 0; i < segmentCount; ++i) {
    const uint64_t at = segmentsAt + i * segmentEntry;
    const uint64_t segmentType = elf.Unsigned(at, 4);
    // Looked for even when the notes come from sections, because linkage is told by the segments
    // alone.
    if (segmentType == kSegmentInterpreter) interpreter = true;
    // Segments only when the file has no section headers (stripped of them
    // by a tool such as sstrip); otherwise the sections name every note.
    if (segmentType == kSegmentNote && !sections) {
      const uint64_t offset = elf.Unsigned(at + (elf64 ? 8 : 4), elf64 ? 8 : 4);
      const uint64_t size = elf.Unsigned(at + (elf64 ? 32 : 16), elf64 ? 8 : 4);
      const uint64_t align = elf.Unsigned(at + (elf64 ? 48 : 28), elf64 ? 8 : 4);
      if (!ScanNotes(elf, offset, size, align, result, found, problem)) break;
    }
  }
  if (problem.empty() && sections) {
    for (uint64_t i = 0; i < sectionCount; ++i) {
      const uint64_t at = sectionsAt + i * sectionEntry;
      // The section type follows a 4-byte name index in both classes, so its offset needs no
      // choice.
      if (elf.Unsigned(at + 4, 4) != kSectionNote) continue;
      const uint64_t offset = elf.Unsigned(at + (elf64 ? 24 : 16), elf64 ? 8 : 4);
      const uint64_t size = elf.Unsigned(at + (elf64 ? 32 : 20), elf64 ? 8 : 4);
      const uint64_t align = elf.Unsigned(at + (elf64 ? 48 : 32), elf64 ? 8 : 4);
      if (!ScanNotes(elf, offset, size, align, result, found, problem)) break;
    }
  }
  if (!problem.empty()) return refuse("damaged build note (" + problem + ")");
  if (found > 1) return refuse("damaged build note (" + std::to_string(found) + " build notes)");
  result.statically = !interpreter;
  // A file without a build note is accepted as a default build, and so is one whose note lists no
  // keys.
  result.signingBuild = found == 1 && !result.trustedKeyIds.empty();
  facts = std::move(result);
  return true;
}

bool ReadProgramFacts(const std::string& path, ProgramFacts& facts, std::string& error) {
  struct stat status {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &status) != 0) {
    error = upgrader::utils::SystemErrorText("Couldn't examine program ", path, errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  // Checked before the read, which takes the whole file into memory. Exactly 512 MiB still passes.
  if (static_cast<uint64_t>(status.st_size) > kLargestProgram) {
    error = path + ": " + std::to_string(status.st_size) + " bytes, too large for a program";
    return false;
  }
  std::string bytes;
  if (!upgrader::utils::ReadFileBytes(path, bytes)) {
    error = upgrader::utils::SystemErrorText("Couldn't read program ", path, errno);
    return false;
  }
  return ParseProgramFacts(bytes, path, facts, error);
}

std::string DescribeProgram(const ProgramFacts& facts) {
  std::string text = facts.architecture + (facts.statically ? ", static, " : ", dynamic, ");
  // Gathered apart because it closes the parentheses for both kinds of build.
  std::string kept;
  if (facts.outcomeFile) kept += "; outcome record " + NoteText(*facts.outcomeFile);
  if (!facts.signingBuild) {
    if (facts.validatorFacts) kept += "; validator facts";
    return text + "default build (no trusted keys" + kept + ")";
  }
  text += "signing build (trusts ";
  for (std::size_t i = 0; i < facts.trustedKeyIds.size(); ++i) {
    // Printed without NoteText: IsKeyId has let through only hex digits.
    text += (i == 0 ? "" : ", ") + facts.trustedKeyIds[i];
  }
  text += "; minimum security version " + std::to_string(facts.minimumSecurityVersion.value_or(0));
  if (facts.deviceClass) text += "; device class " + NoteText(*facts.deviceClass);
  if (facts.securityVersionFile) {
    text += facts.securityVersionFile->empty()
                ? "; no stored floor"
                : "; stored floor " + NoteText(*facts.securityVersionFile);
  }
  return text + kept + ")";
}

}  // namespace qv::tools
