/*
 * Compares two listings of a file tree by path and reports what was removed, added and changed.
 * Both listings are first indexed in sorted maps of pointers into the caller's vectors, so the
 * vectors must stay alive and unmodified during the comparison, and each result list comes out in
 * path order. The one-sided paths are found by the same helper run in both directions, which also
 * folds whole directories; paths present on both sides are then compared field by field.
 */
#include "sandbox/tree_diff.h"

#include <cstdio>
#include <map>

#include "sandbox/byte_text.h"

namespace qv::sandbox {

namespace {

std::string ModeText(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// An empty result ends the ancestor walk in OnlyIn: "/a/b" gives "/a", and "/a" gives "", so the
// root itself is never considered as a directory to fold into.
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  return path.substr(0, slash);
}

// The entries of `side` missing from `other`, each folded into its topmost
// ancestor directory that is missing too. Ancestors are looked up by name:
// sorted order is no tree walk ("a-b" sorts between "a" and "a/c").
std::vector<TreeChange> OnlyIn(const std::map<std::string, const FileState*>& side,
                               const std::map<std::string, const FileState*>& other) {
  const auto missing = [&](const std::string& path) {
    const auto found = side.find(path);
    return found != side.end() && other.count(path) == 0;
  };
  std::vector<TreeChange> changes;
  std::map<std::string, std::size_t> listed;  // path -> index in changes
  std::map<std::string, std::size_t> folded;  // listed directory -> entries below it
  for (const auto& [path, state] : side) {
    if (!missing(path)) continue;
    std::string topmost;
    // The walk goes on to the top rather than stopping at the first hit, so the last assignment
    // wins: for "/a/b/c" with "/a/b" and "/a" both missing, topmost ends as "/a".
    for (std::string parent = ParentOf(path); !parent.empty(); parent = ParentOf(parent)) {
      if (missing(parent) && side.at(parent)->type == EntryType::Directory) topmost = parent;
    }
    if (topmost.empty()) {
      listed[path] = changes.size();
      changes.push_back({path, DescribeEntry(*state)});
    } else {
      ++folded[topmost];
    }
  }
  for (const auto& [directory, count] : folded) {
    // The lookup cannot fail: a topmost directory has no missing directory above it, so the loop
    // listed it itself. The counts are complete only now, and include entries at every depth.
    changes[listed.at(directory)].detail +=
        ", with " + std::to_string(count) + (count == 1 ? " entry" : " entries");
  }
  return changes;
}

std::string TypeName(EntryType type) {
  switch (type) {
    case EntryType::File:
      return "file";
    case EntryType::Directory:
      return "directory";
    case EntryType::Symlink:
      return "symlink";
    case EntryType::Other:
      return "special file";
  }
  return "entry";
}

}  // namespace

std::string DescribeEntry(const FileState& state) {
  switch (state.type) {
    case EntryType::File:
      return "file " + ModeText(state.mode) + ", " + ByteText(state.size);
    case EntryType::Directory:
      return "directory";
    case EntryType::Symlink:
      return "symlink -> " + state.linkTarget;
    case EntryType::Other:
      return "special file " + ModeText(state.mode);
  }
  return "entry";
}

TreeDiff DiffTrees(const std::vector<FileState>& before, const std::vector<FileState>& after) {
  std::map<std::string, const FileState*> beforeByPath;
  std::map<std::string, const FileState*> afterByPath;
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
    // Only the first difference is reported, so a file whose mode and size both changed shows the
    // mode alone. Type comes first because the other fields mean different things for different
    // types.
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

}  // namespace qv::sandbox
