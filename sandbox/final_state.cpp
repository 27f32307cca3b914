/*
 * Turns a directory descriptor into a flat list of file states, and mountinfo text into a list of
 * mounts, both with paths as seen inside the device. ReadFinalTree records the root itself and
 * hands over to Walk, which calls itself for the directories it can open and appends to the one
 * vector passed down. Entries are reached by name relative to an open parent descriptor. Whatever
 * vanishes or cannot be opened is passed over without an error. ParseDeviceMounts works on text
 * alone and shares no state with the walk.
 */
#include "sandbox/final_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "fileutil/descriptor_io.h"
#include "fileutil/unique_fd.h"
#include "sandbox/record_log.h"

namespace qv::sandbox {
namespace {

using upgrader::utils::UniqueFd;

std::string ReadContents(int directoryFd, const std::string& name) {
  std::string contents;
  // Should the name have been replaced since Walk looked at it, O_NOFOLLOW refuses a symbolic link
  // and O_NONBLOCK keeps a FIFO from blocking the open.
  UniqueFd fd(openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return contents;
  upgrader::utils::ReadAll(fd.Get(), contents);  // what could be read, as far as it came
  return contents;
}

void Walk(int directoryFd, const std::string& devicePath, uint64_t contentsLimit,
          std::vector<FileState>& files) {
  // closedir also closes the descriptor under the stream, so the listing uses a duplicate and
  // directoryFd stays open for the calls below. Both share one read position, so directoryFd must
  // come in unread.
  const int ownFd = dup(directoryFd);
  if (ownFd < 0) return;
  DIR* directory = fdopendir(ownFd);
  if (directory == nullptr) {
    close(ownFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(directory);
  // readdir promises no order. Sorting siblings and descending right after a directory is pushed
  // gives /a, /a/x, /a-b, whereas a plain string sort of the full paths would put /a-b before
  // /a/x.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = devicePath == "/" ? "/" + name : devicePath + "/" + name;
    if (path == "/proc" || path == "/dev" || path == kDeviceRecordDirectory) continue;
    struct stat status;
    if (fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileState file;
    file.path = path;
    file.mode = status.st_mode & 07777;
    file.uid = status.st_uid;
    file.gid = status.st_gid;
    file.size = static_cast<uint64_t>(status.st_size);
    file.modificationTime = static_cast<long>(status.st_mtime);
    if (S_ISREG(status.st_mode)) {
      file.type = EntryType::File;
      if (file.size <= contentsLimit) file.contents = ReadContents(directoryFd, name);
    } else if (S_ISDIR(status.st_mode)) {
      file.type = EntryType::Directory;
    } else if (S_ISLNK(status.st_mode)) {
      file.type = EntryType::Symlink;
      char target[4096];
      const ssize_t length = readlinkat(directoryFd, name.c_str(), target, sizeof target);
      if (length > 0) file.linkTarget.assign(target, static_cast<size_t>(length));
    }
    files.push_back(file);
    if (file.type == EntryType::Directory) {
      UniqueFd child(
          openat(directoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.Valid()) Walk(child.Get(), path, contentsLimit, files);
    }
  }
}

// mountinfo writes space, tab, newline and backslash as octal escapes.
std::string Unescape(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    // The last digit sits at i + 3, so a cut escape at the end is copied as it stands.
    // "with\040blank" has the digits 040, which is 32, a space.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        plain.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    plain.push_back(text[i]);
  }
  return plain;
}

}  // namespace

void ReadFinalTree(int rootFd, std::vector<FileState>& files, uint64_t contentsLimit) {
  struct stat status;
  if (fstat(rootFd, &status) == 0) {
    FileState root;
    root.path = "/";
    root.type = EntryType::Directory;
    root.mode = status.st_mode & 07777;
    root.uid = status.st_uid;
    root.gid = status.st_gid;
    root.size = static_cast<uint64_t>(status.st_size);
    files.push_back(root);
  }
  Walk(rootFd, "/", contentsLimit, files);
}

std::vector<MountState> ParseDeviceMounts(const std::string& mountInfo,
                                          const std::string& rootPath) {
  std::vector<MountState> mounts;
  std::istringstream lines(mountInfo);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, options, field;
    if (!(fields >> id >> parent >> device >> root >> mountPoint >> options)) continue;
    // The number of optional fields varies, so they are skipped up to the dash. Without a dash
    // this eats the whole line and the next read fails, which drops it.
    while (fields >> field && field != "-") {
    }
    std::string fsType, source, superOptions;
    if (!(fields >> fsType >> source >> superOptions)) continue;
    mountPoint = Unescape(mountPoint);
    std::string devicePath;
    if (mountPoint == rootPath) {
      devicePath = "/";
    } else if (mountPoint.compare(0, rootPath.size() + 1, rootPath + "/") == 0) {
      devicePath = mountPoint.substr(rootPath.size());
    } else {
      continue;
    }
    mounts.push_back(MountState{devicePath, fsType, superOptions});
  }
  return mounts;
}

}  // namespace qv::sandbox
