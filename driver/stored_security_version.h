// The security floor a signing build's device keeps in a file of its own
// (QV_SECURITY_VERSION_FILE): the highest security version installed, so
// that a validly signed but older package is refused even when the program
// is not new. The file holds one decimal number (no leading zeros, at most
// 4294967295) and "\n", nothing else.
//
// Read once per run, when the signature block is checked: the directory
// must be the program's own (lstat: the effective user's, not writable by
// group or others), a leftover "<path>.new" is removed, and the file is
// opened with O_NOFOLLOW | O_NONBLOCK and must be a regular file. A file
// that is not usable is logged as "Stored security version in <path> is
// unusable: <reason>" and counts as none: a damaged file never blocks an
// upgrade, and the next install repairs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fileutil/whole_file.h"
#include "package/device_reader_guard.h"

namespace qv::upgrader {

// True with `value` set when `bytes` are exactly a stored security version.
bool ParseStoredSecurityVersion(const char* bytes, std::size_t length, uint32_t& value);

class StoredSecurityVersion final : public upgradeFile::SecurityFloorSource {
 public:
  // `path` empty: no stored floor; nothing is read or written.
  explicit StoredSecurityVersion(const std::string& path);
  StoredSecurityVersion(const StoredSecurityVersion&) = delete;
  StoredSecurityVersion& operator=(const StoredSecurityVersion&) = delete;

  bool Enabled() const { return enabled; }
  const std::string& Path() const { return file.Path(); }

  // Reads the file the first time it is asked (see above); true with
  // `floor` set when a usable value is stored.
  bool StoredFloor(uint32_t& floor) override;

  // The value read before this run: true with `value` set when one was
  // read and usable.
  bool Stored(uint32_t& value) const;

  // After an install: stores `version` when it is above the stored value,
  // or none was stored or it was unusable; logs "Unable to store the
  // security version in <path>: <reason>" when that fails. Nothing when
  // disabled or the file was never read.
  void StoreInstalled(uint32_t version);

 private:
  void Read();

  bool enabled;
  utils::WholeFile file;
  bool read = false;
  bool usable = false;
  uint32_t value = 0;
};

}  // namespace qv::upgrader
