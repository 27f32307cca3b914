// Removal of what another user may have left at a path: every kind of entry,
// and directory trees whose links and second names lead outside them.
#include "fileutil/path_removal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fileutil/descriptor_io.h"
#include "testsupport/scoped_temp_dir.h"

namespace qv::upgrader::utils {
namespace {

using testsupport::ScopedTempDir;

bool Exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

class RemovePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    outside = dir.File("outside");
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(outside + "/file", "precious"));
    ASSERT_EQ(::mkdir((outside + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(outside + "/sub/deeper", "also precious"));
  }

  void ExpectOutsideUntouched() {
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(outside + "/file", bytes));
    EXPECT_EQ(bytes, "precious");
    EXPECT_TRUE(ReadFileBytes(outside + "/sub/deeper", bytes));
    EXPECT_EQ(bytes, "also precious");
  }

  ScopedTempDir dir;
  std::string outside;
};

TEST_F(RemovePathTest, EveryKindOfEntryGoesWithoutWhatItPointsAt) {
  struct Case {
    const char* name;
    bool (*plant)(const std::string& path, const std::string& outside);
  };
  const Case cases[] = {
      {"nothing", [](const std::string&, const std::string&) { return true; }},
      {"file", [](const std::string& p, const std::string&) { return WriteFileBytes(p, "x"); }},
      {"link to a file",
       [](const std::string& p, const std::string& o) {
         return ::symlink((o + "/file").c_str(), p.c_str()) == 0;
       }},
      {"link to a directory",
       [](const std::string& p, const std::string& o) {
         return ::symlink(o.c_str(), p.c_str()) == 0;
       }},
      {"hard link",
       [](const std::string& p, const std::string& o) {
         return ::link((o + "/file").c_str(), p.c_str()) == 0;
       }},
      {"FIFO",
       [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0) == 0; }},
      {"empty directory",
       [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0) == 0; }},
      {"tree with links and second names inside",
       [](const std::string& p, const std::string& o) {
         return ::mkdir(p.c_str(), 0777) == 0 && ::mkdir((p + "/a").c_str(), 0755) == 0 &&
                ::mkdir((p + "/a/b").c_str(), 0) == 0 &&
                ::symlink(o.c_str(), (p + "/a/to-outside").c_str()) == 0 &&
                ::symlink((o + "/file").c_str(), (p + "/a/b/to-file").c_str()) == 0 &&
                ::link((o + "/file").c_str(), (p + "/second-name").c_str()) == 0 &&
                ::mkfifo((p + "/a/fifo").c_str(), 0600) == 0 && WriteFileBytes(p + "/a/x", "x") &&
                ::chmod((p + "/a").c_str(), 0) == 0;
       }},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(std::string("planted-") + std::to_string(&c - cases));
    ASSERT_TRUE(c.plant(path, outside)) << c.name << ": " << std::strerror(errno);
    int error = 0;
    EXPECT_TRUE(RemovePath(path, error)) << c.name << ": " << std::strerror(error);
    EXPECT_FALSE(Exists(path)) << c.name;
    ExpectOutsideUntouched();
  }
}

// Only one directory of the tree is held open at a time, so a tree deeper
// than the descriptors a process may hold goes as well.
TEST_F(RemovePathTest, TreeDeeperThanTheDescriptorLimitGoes) {
  const std::string top = dir.File("deep");
  std::string path = top;
  for (int level = 0; level < 1500; ++level) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << level;
    // Relative names keep each path short.
    ASSERT_EQ(::chdir(path.c_str()), 0);
    path = "d";
  }
  ASSERT_TRUE(WriteFileBytes("leaf", "x"));
  ASSERT_EQ(::chdir("/"), 0);
  int error = 0;
  EXPECT_TRUE(RemovePath(top, error)) << std::strerror(error);
  EXPECT_FALSE(Exists(top));
}

TEST_F(RemovePathTest, FailureNamesTheSystemsError) {
  // A directory that cannot be entered by path: its parent is no directory.
  int error = 0;
  EXPECT_FALSE(RemovePath(outside + "/file/below", error));
  EXPECT_EQ(error, ENOTDIR);
  ExpectOutsideUntouched();
}

}  // namespace
}  // namespace qv::upgrader::utils
