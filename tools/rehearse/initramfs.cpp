#include "tools/rehearse/initramfs.h"

#include <cstdio>

namespace qv::tools::rehearse {

namespace {

constexpr uint32_t kDirectory = 0040000;
constexpr uint32_t kRegular = 0100000;
constexpr uint32_t kSymlink = 0120000;

void PadToFour(std::string& bytes) {
  while (bytes.size() % 4 != 0) bytes.push_back('\0');
}

}  // namespace

void Initramfs::AddDirectory(const std::string& path, unsigned mode) {
  Add(path, kDirectory | (mode & 07777), "");
}

void Initramfs::AddFile(const std::string& path, const std::string& contents, unsigned mode) {
  Add(path, kRegular | (mode & 07777), contents);
}

void Initramfs::AddSymlink(const std::string& path, const std::string& target) {
  Add(path, kSymlink | 0777, target);
}

// newc: "070701", then 13 fields of 8 hex digits (inode, mode, uid, gid,
// links, mtime, file size, device major and minor, rdev major and minor,
// name size with its NUL, checksum 0), the name, padding to 4, the data,
// padding to 4.
void Initramfs::Add(const std::string& path, uint32_t mode, const std::string& data) {
  const uint32_t inode = path == "TRAILER!!!" ? 0 : nextInode_++;
  const uint32_t links = (mode & 0170000) == kDirectory ? 2 : 1;
  char header[111];
  std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
                inode, mode, 0u, 0u, links, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                static_cast<unsigned>(path.size() + 1), 0u);
  archive_.append(header, 110);
  archive_.append(path);
  archive_.push_back('\0');
  PadToFour(archive_);
  archive_.append(data);
  PadToFour(archive_);
}

std::string Initramfs::Bytes() const {
  Initramfs copy = *this;
  copy.Add("TRAILER!!!", 0, "");
  return copy.archive_;
}

}  // namespace qv::tools::rehearse
