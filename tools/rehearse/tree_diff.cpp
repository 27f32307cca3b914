/*
 * Compares two listings of file states and sorts the differences into removed, added and changed.
 * Both listings are first indexed by path in sorted maps that point into the caller's vectors.
 * OnlyIn then runs once in each direction for the entries found on one side alone, and a last pass
 * over the shared paths gives at most one line for each.
 */
#include "tools/rehearse/tree_diff.h"

#include <cstdio>
#include <map>

#include "tools/rehearse/byte_text.h"

namespace qv::tools::rehearse {

namespace {

using qv::sandbox::EntryType;
using qv::sandbox::FileState;

std::string ModeText(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

bool IsBelow(const std::string& path, const std::string& directory) {
  // The size test comes first, so path[directory.size()] exists. The slash test keeps names that
  // merely begin alike apart: "/etc/passwd" is below "/etc", "/etcetera" is not. The root needs
  // its own case because its slash is already part of the prefix.
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         (directory == "/" || path[directory.size()] == '/');
}

// The entries of `side` missing from `other`, with whole directories folded.
std::vector<TreeChange> OnlyIn(const std::map<std::string, const FileState*>& side,
                               const std::map<std::string, const FileState*>& other) {
  std::vector<TreeChange> changes;
  std::string foldedDirectory;
  std::size_t foldedIndex = 0;
  std::size_t foldedCount = 0;
  const auto closeFold = [&] {
    // The count is added to the directory's own line once the fold ends; a directory with nothing
    // counted keeps its plain text. The line is found by index because push_back may move the
    // elements of `changes`.
    if (foldedCount > 0) {
      changes[foldedIndex].detail += ", with " + std::to_string(foldedCount) +
                                     (foldedCount == 1 ? " entry" : " entries");
    }
    foldedDirectory.clear();
    foldedCount = 0;
  };
  // The map is sorted, so everything below a directory follows it directly.
  for (const auto& [path, state] : side) {
    if (other.count(path) != 0) continue;
    if (!foldedDirectory.empty() && IsBelow(path, foldedDirectory)) {
      // A subdirectory counts as one entry and opens no fold of its own: with "/a", "/a/b" and
      // "/a/b/c" missing, the one line is for "/a" and reads "directory, with 2 entries".
      ++foldedCount;
      continue;
    }
    closeFold();
    changes.push_back({path, DescribeEntry(*state)});
    if (state->type == EntryType::Directory) {
      foldedDirectory = path;
      foldedIndex = changes.size() - 1;
    }
  }
  // A fold still open at the end of the map has no later entry to close it.
  closeFold();
  return changes;
}

std::string TypeName(EntryType type) {
  switch (type) {
    case EntryType::File: return "file";
    case EntryType::Directory: return "directory";
    case EntryType::Symlink: return "symlink";
    case EntryType::Other: return "special file";
  }
  return "entry";
}

}  // namespace

std::string DescribeEntry(const FileState& state) {
  switch (state.type) {
    case EntryType::File: return "file " + ModeText(state.mode) + ", " + ByteText(state.size);
    case EntryType::Directory: return "directory";
    case EntryType::Symlink: return "symlink -> " + state.linkTarget;
    case EntryType::Other: return "special file " + ModeText(state.mode);
  }
  return "entry";
}

TreeDiff DiffTrees(const std::vector<FileState>& before, const std::vector<FileState>& after) {
  std::map<std::string, const FileState*> beforeByPath;
  std::map<std::string, const FileState*> afterByPath;
  // The maps hold pointers, so both vectors must stay unchanged until the diff is made. Of two
  // states with one path, the later one counts.
  for (const FileState& state : before) beforeByPath[state.path] = &state;
  for (const FileState& state : after) afterByPath[state.path] = &state;

  TreeDiff diff;
  diff.removed = OnlyIn(beforeByPath, afterByPath);
  diff.added = OnlyIn(afterByPath, beforeByPath);
  for (const auto& [path, old] : beforeByPath) {
    const auto found = afterByPath.find(path);
    if (found == afterByPath.end()) continue;
    const FileState& now = *found->second;
    std::string detail;
    // Only the first difference in this order is told: a file that went from 0644 to 0755 and also
    // grew is listed as "mode 0644 -> 0755". The type comes first since the other fields compare
    // only within one type. Modes of symlinks are passed over, and contents are compared only when
    // the sizes agree.
    if (old->type != now.type) {
      detail = TypeName(old->type) + " became " + DescribeEntry(now);
    } else if (old->mode != now.mode && old->type != EntryType::Symlink) {
      detail = "mode " + ModeText(old->mode) + " -> " + ModeText(now.mode);
    } else if (old->type == EntryType::Symlink && old->linkTarget != now.linkTarget) {
      detail = "target " + old->linkTarget + " -> " + now.linkTarget;
    } else if (old->type == EntryType::File && old->size != now.size) {
      detail = "size " + ByteText(old->size) + " -> " + ByteText(now.size);
    } else if (old->type == EntryType::File && old->contents != now.contents) {
      detail = "contents rewritten (" + ByteText(now.size) + ")";
    }
    if (!detail.empty()) diff.changed.push_back({path, detail});
  }
  return diff;
}

}  // namespace qv::tools::rehearse
