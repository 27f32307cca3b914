/*
 * Checks the comparison of two hand-built trees through its printed result, one "path | detail"
 * string per change. The first test covers folding and the kinds of change, the second the case
 * where sorted order separates a directory from its own entries.
 */
#include "sandbox/tree_diff.h"

#include <gtest/gtest.h>

namespace qv::sandbox {
namespace {

// Size and contents are set independently, so a file given only a size has empty contents.
FileState File(const std::string& path, uint64_t size, unsigned mode = 0644,
               const std::string& contents = "") {
  FileState state;
  state.path = path;
  state.type = EntryType::File;
  state.size = size;
  state.mode = mode;
  state.contents = contents;
  return state;
}

FileState Directory(const std::string& path) {
  FileState state;
  state.path = path;
  state.type = EntryType::Directory;
  state.mode = 0755;
  return state;
}

// Joining path and detail lets one vector comparison check the texts, the number of changes and
// their order together.
std::vector<std::string> Paths(const std::vector<TreeChange>& changes) {
  std::vector<std::string> paths;
  for (const auto& change : changes) paths.push_back(change.path + " | " + change.detail);
  return paths;
}

TEST(DiffTreesTest, FoldsWholeDirectoriesAndNamesWhatChanged) {
  const std::vector<FileState> before = {
      Directory("/usr/share/gtk-doc"),           Directory("/usr/share/gtk-doc/html"),
      File("/usr/share/gtk-doc/html/a", 10),     File("/usr/share/gtk-doc/html/b", 10),
      Directory("/usr/share/gtk-doc-keep"),  // a sibling that only shares the prefix
      File("/home/logs/log-00000.txt.gz", 2048), File("/etc/config", 3, 0644, "abc"),
      File("/tmp/fs-validator", 5, 0644),        File("/etc/same", 3, 0644, "xyz")};
  const std::vector<FileState> after = {
      Directory("/usr/share/gtk-doc-keep"), File("/etc/config", 3, 0644, "abd"),
      File("/tmp/fs-validator", 5, 0755),   File("/etc/same", 3, 0644, "xyz"),
      Directory("/tmp/ramdisk/new"),        File("/tmp/ramdisk/new/f", 1)};
  const TreeDiff diff = DiffTrees(before, after);
  // The three entries are "html" and the two files in it. The log file is listed by itself because
  // its parent directories are in neither tree, so there is no missing directory to fold it into.
  EXPECT_EQ(
      Paths(diff.removed),
      (std::vector<std::string>{"/home/logs/log-00000.txt.gz | file 0644, 2.0 KiB (2048 bytes)",
                                "/usr/share/gtk-doc | directory, with 3 entries"}));
  EXPECT_EQ(Paths(diff.added),
            (std::vector<std::string>{"/tmp/ramdisk/new | directory, with 1 entry"}));
  // "abc" and "abd" have equal size, so only the contents comparison can tell them apart;
  // "/etc/same" must not appear.
  EXPECT_EQ(Paths(diff.changed),
            (std::vector<std::string>{"/etc/config | contents rewritten (3 bytes)",
                                      "/tmp/fs-validator | mode 0644 -> 0755"}));
}

// '-' is 0x2d and '/' is 0x2f, which puts the sibling between the directory and its entries. An
// empty second tree makes every entry count as removed.
TEST(DiffTreesTest, FoldsDirectoriesWhoseSiblingsSortBetweenThemAndTheirEntries) {
  // "2.6.35.3-00108" sorts after "2.6.35.3" but before "2.6.35.3/kernel".
  const std::vector<FileState> before = {
      Directory("/lib/modules/2.6.35.3"), Directory("/lib/modules/2.6.35.3-00108"),
      File("/lib/modules/2.6.35.3-00108/a.ko", 1), Directory("/lib/modules/2.6.35.3/kernel"),
      File("/lib/modules/2.6.35.3/kernel/b.ko", 1)};
  const TreeDiff diff = DiffTrees(before, {});
  EXPECT_EQ(Paths(diff.removed),
            (std::vector<std::string>{"/lib/modules/2.6.35.3 | directory, with 2 entries",
                                      "/lib/modules/2.6.35.3-00108 | directory, with 1 entry"}));
}

}  // namespace
}  // namespace qv::sandbox
