/*
 * Flattens a run's outcome into bytes and rebuilds it, and does the same for a short init report.
 * An outcome is a bare sequence of 8-byte numbers and length-prefixed texts without field tags, so
 * EncodeOutcome and DecodeOutcome must name the same fields in the same order. Writer appends to a
 * buffer, and Reader moves a position through one, checking each length against the bytes left.
 * The init report is separate and starts with a letter that tells its two forms apart.
 */
#include "sandbox/result_codec.h"

#include <cstdint>

namespace qv::sandbox {
namespace {

class Writer {
 public:
  // Writes the low byte first whatever the machine's byte order: 258 becomes 02 01 and six zero
  // bytes.
  void Number(uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  void Text(const std::string& text) {
    Number(text.size());
    bytes_ += text;
  }
  void Texts(const std::vector<std::string>& texts) {
    Number(texts.size());
    for (const std::string& text : texts) Text(text);
  }
  // Gives out a mutable reference so that EncodeOutcome can move the buffer out instead of copying
  // it.
  std::string& Bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// Holds a reference, so the bytes must outlive the reader. The position never passes the end,
// which keeps the "bytes left" subtractions from wrapping around. After a failed read the position
// may already be past a length, so callers give up at the first false.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  bool Number(uint64_t& value) {
    if (bytes_.size() - position_ < 8) return false;
    value = 0;
    for (int i = 0; i < 8; ++i) {
      // Going through unsigned char stops a byte such as 0xff from being sign-extended over the
      // higher bytes.
      value |= static_cast<uint64_t>(
                   static_cast<unsigned char>(bytes_[position_ + static_cast<size_t>(i)]))
               << (8 * i);
    }
    position_ += 8;
    return true;
  }
  template <typename T>
  bool Integer(T& value) {
    uint64_t raw = 0;
    if (!Number(raw)) return false;
    // Narrows without a range check. Negative values come back intact, since the writer widened
    // them through int64_t: -1 travels as eight 0xff bytes.
    value = static_cast<T>(raw);
    return true;
  }
  bool Text(std::string& text) {
    uint64_t size = 0;
    if (!Number(size) || size > bytes_.size() - position_) return false;
    text = bytes_.substr(position_, static_cast<size_t>(size));
    position_ += static_cast<size_t>(size);
    return true;
  }
  bool Texts(std::vector<std::string>& texts) {
    uint64_t count = 0;
    // A text takes at least 8 bytes, so a genuine count cannot exceed the bytes left. Checking
    // before the resize keeps a damaged count from asking for a huge allocation.
    if (!Number(count) || count > bytes_.size() - position_) return false;
    texts.resize(static_cast<size_t>(count));
    for (std::string& text : texts) {
      if (!Text(text)) return false;
    }
    return true;
  }
  // Reads the length of a list whose elements the caller decodes, with the same bound as Texts.
  bool Count(size_t& count) {
    uint64_t raw = 0;
    if (!Number(raw) || raw > bytes_.size() - position_) return false;
    count = static_cast<size_t>(raw);
    return true;
  }
  bool AtEnd() const { return position_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  size_t position_ = 0;
};

}  // namespace

std::string EncodeOutcome(bool started, const std::string& error, const RunResult& result) {
  Writer w;
  w.Number(started ? 1 : 0);
  w.Text(error);
  w.Number(result.exited ? 1 : 0);
  // Widened as a signed value first, so that a negative status keeps its sign on the way back.
  w.Number(static_cast<uint64_t>(static_cast<int64_t>(result.exitStatus)));
  w.Number(static_cast<uint64_t>(result.termSignal));
  w.Number(result.timedOut ? 1 : 0);
  w.Text(result.standardOutput);
  w.Text(result.standardError);
  w.Texts(result.shellCommands);
  w.Number(result.syslog.size());
  for (const SyslogRecord& record : result.syslog) {
    w.Number(static_cast<uint64_t>(static_cast<int64_t>(record.priority)));
    w.Text(record.identity);
    w.Text(record.message);
  }
  w.Number(result.pkillCalls.size());
  for (const auto& call : result.pkillCalls) w.Texts(call);
  w.Number(result.watchdogCalls.size());
  for (const auto& call : result.watchdogCalls) w.Texts(call);
  // Each list is preceded by its element count, which the decoder needs to size the list before it
  // reads the elements.
  w.Number(result.records.size());
  for (const auto& record : result.records) {
    w.Text(record.first);
    w.Text(record.second);
  }
  w.Number(result.rootFreeBytesAfter);
  w.Number(result.finalTree.size());
  for (const FileState& file : result.finalTree) {
    w.Text(file.path);
    w.Number(static_cast<uint64_t>(file.type));
    w.Number(file.mode);
    w.Number(file.uid);
    w.Number(file.gid);
    w.Number(file.size);
    w.Number(static_cast<uint64_t>(static_cast<int64_t>(file.modificationTime)));
    w.Text(file.linkTarget);
    w.Text(file.contents);
  }
  w.Number(result.finalMounts.size());
  for (const MountState& mount : result.finalMounts) {
    w.Text(mount.mountPoint);
    w.Text(mount.fsType);
    w.Text(mount.options);
  }
  return std::move(w.Bytes());
}

bool DecodeOutcome(const std::string& bytes, bool& started, std::string& error, RunResult& result) {
  Reader r(bytes);
  uint64_t flag = 0;
  size_t count = 0;
  // Clears whatever the caller's result held. When decoding fails later, the fields read so far
  // stay in it, so the result is meaningful only after true.
  result = RunResult{};
  if (!r.Number(flag)) return false;
  started = flag != 0;
  if (!r.Text(error) || !r.Number(flag)) return false;
  result.exited = flag != 0;
  int64_t exitStatus = 0;
  if (!r.Integer(exitStatus) || !r.Integer(result.termSignal) || !r.Number(flag)) return false;
  result.exitStatus = static_cast<int>(exitStatus);
  result.timedOut = flag != 0;
  if (!r.Text(result.standardOutput) || !r.Text(result.standardError) ||
      !r.Texts(result.shellCommands) || !r.Count(count)) {
    return false;
  }
  result.syslog.resize(count);
  for (SyslogRecord& record : result.syslog) {
    int64_t priority = 0;
    if (!r.Integer(priority) || !r.Text(record.identity) || !r.Text(record.message)) return false;
    record.priority = static_cast<int>(priority);
  }
  if (!r.Count(count)) return false;
  result.pkillCalls.resize(count);
  for (auto& call : result.pkillCalls) {
    if (!r.Texts(call)) return false;
  }
  if (!r.Count(count)) return false;
  result.watchdogCalls.resize(count);
  for (auto& call : result.watchdogCalls) {
    if (!r.Texts(call)) return false;
  }
  if (!r.Count(count)) return false;
  result.records.resize(count);
  for (auto& record : result.records) {
    if (!r.Text(record.first) || !r.Text(record.second)) return false;
  }
  if (!r.Number(result.rootFreeBytesAfter) || !r.Count(count)) return false;
  result.finalTree.resize(count);
  for (FileState& file : result.finalTree) {
    uint64_t type = 0;
    // The type is read into a plain number and checked against 3 before the cast, so no larger
    // value becomes an EntryType.
    if (!r.Text(file.path) || !r.Number(type) || !r.Integer(file.mode) || !r.Integer(file.uid) ||
        !r.Integer(file.gid) || !r.Number(file.size) || !r.Integer(file.modificationTime) ||
        !r.Text(file.linkTarget) || !r.Text(file.contents) || type > 3) {
      return false;
    }
    file.type = static_cast<EntryType>(type);
  }
  if (!r.Count(count)) return false;
  result.finalMounts.resize(count);
  for (MountState& mount : result.finalMounts) {
    if (!r.Text(mount.mountPoint) || !r.Text(mount.fsType) || !r.Text(mount.options)) {
      return false;
    }
  }
  // Leftover bytes mean that the two sides disagree about the layout, so they count as failure
  // even though all fields were read.
  return r.AtEnd();
}

// The message runs to the end of the report and needs no length; an empty message gives just "E",
// which still decodes as a failure.
std::string EncodeInitFailure(const std::string& error) { return "E" + error; }

// Always five bytes, the letter and then the status with its low byte first: 256 becomes S 00 01
// 00 00.
std::string EncodeInitStatus(int waitStatus) {
  std::string bytes = "S";
  for (int i = 0; i < 4; ++i) {
    bytes.push_back(static_cast<char>((static_cast<unsigned>(waitStatus) >> (8 * i)) & 0xff));
  }
  return bytes;
}

// Leaves the report untouched when it returns false, as it does for empty input.
bool DecodeInitReport(const std::string& bytes, InitReport& report) {
  if (!bytes.empty() && bytes[0] == 'E') {
    report = InitReport{true, bytes.substr(1), 0};
    return true;
  }
  // The exact size is required, so a status cut short is refused and the loop below stays within
  // the bytes.
  if (bytes.size() != 5 || bytes[0] != 'S') return false;
  unsigned raw = 0;
  for (size_t i = 0; i < 4; ++i) {
    raw |= static_cast<unsigned>(static_cast<unsigned char>(bytes[1 + i])) << (8 * i);
  }
  report = InitReport{false, std::string(), static_cast<int>(raw)};
  return true;
}

}  // namespace qv::sandbox
