// An initramfs for the emulated board: a cpio archive in the "newc" form
// the kernel unpacks, written from entries held in memory, every entry
// owned by root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::tools::rehearse {

class Initramfs {
 public:
  // `path` is relative to the archive's root ("bin/sh"); parents come first.
  void AddDirectory(const std::string& path, unsigned mode = 0755);
  void AddFile(const std::string& path, const std::string& contents, unsigned mode);
  void AddSymlink(const std::string& path, const std::string& target);

  // The whole archive, with its trailer.
  std::string Bytes() const;

 private:
  void Add(const std::string& path, uint32_t mode, const std::string& data);

  std::string archive_;
  uint32_t nextInode_ = 1;
};

}  // namespace qv::tools::rehearse
