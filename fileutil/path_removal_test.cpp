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
#include "testsupport/failing_allocator.h"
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

// Builds a tree under `top` (which must not exist yet): `wide` empty
// subdirectories, `full` subdirectories each holding a file and a
// subdirectory with a file (their names `nameLength` long, so that a batch of
// notes cannot hold them all), and a chain `deep` directories deep with a
// file at every level.
bool MakeTree(const std::string& top, int wide, int full, std::size_t nameLength, int deep) {
  if (::mkdir(top.c_str(), 0755) != 0) return false;
  for (int i = 0; i < wide; ++i) {
    if (::mkdir((top + "/e" + std::to_string(i)).c_str(), 0755) != 0) return false;
  }
  for (int i = 0; i < full; ++i) {
    std::string name = "f" + std::to_string(i);
    name.resize(nameLength, 'n');
    const std::string sub = top + "/" + name;
    if (::mkdir(sub.c_str(), 0755) != 0 || !WriteFileBytes(sub + "/file", "x") ||
        ::mkdir((sub + "/d").c_str(), 0700) != 0 || !WriteFileBytes(sub + "/d/file", "y")) {
      return false;
    }
  }
  // Relative names keep each path short.
  if (::chdir(top.c_str()) != 0) return false;
  for (int level = 0; level < deep; ++level) {
    if (::mkdir("c", 0755) != 0 || !WriteFileBytes("file", "z") || ::chdir("c") != 0) return false;
  }
  return ::chdir("/") == 0;
}

// Wide and deep trees go whole, in one walk whose memory is fixed: it
// allocates nothing (only the C library's directory streams, one at a time),
// and one directory is held open at a time, so a chain deeper than the
// descriptors a process may hold goes as well.
TEST_F(RemovePathTest, WideAndDeepTreesGoInFixedMemory) {
  const struct {
    const char* name;
    int wide;
    int full;
    std::size_t nameLength;
    int deep;
  } cases[] = {
      {"wide", 10000, 0, 0, 0},
      {"full subdirectories, more names than a batch holds", 0, 400, 250, 0},
      {"deep", 0, 0, 0, 3000},
      {"all of it", 2000, 300, 200, 1000},
  };
  for (const auto& c : cases) {
    const std::string top = dir.File(std::string("tree-") + std::to_string(&c - cases));
    ASSERT_TRUE(MakeTree(top, c.wide, c.full, c.nameLength, c.deep))
        << c.name << ": " << std::strerror(errno);
    int error = 0;
    bool removed = false;
    {
      const testsupport::AllocationFailure noAllocation(0);
      removed = RemovePath(top, error);
    }
    EXPECT_TRUE(removed) << c.name << ": " << std::strerror(error);
    EXPECT_FALSE(Exists(top)) << c.name;
    EXPECT_EQ(testsupport::AllocationCount(), 0u) << c.name;
    ExpectOutsideUntouched();
  }
}

// A tree more than one walk may remove is given up on (EAGAIN, so that the
// run goes on), and what each walk removed stays removed: the next attempts
// finish it, so a planted tree cannot fail every attempt.
TEST_F(RemovePathTest, TreeGivenUpOnIsRemovedFurtherByTheNextAttempts) {
  const std::string top = dir.File("planted");
  ASSERT_TRUE(MakeTree(top, 2000, 100, 30, 700)) << std::strerror(errno);
  int attempts = 0;
  int error = 0;
  while (!RemovePathWithin(top, 500, error)) {
    ASSERT_EQ(error, EAGAIN) << std::strerror(error);
    ASSERT_LT(++attempts, 100) << "no progress";
  }
  EXPECT_GT(attempts, 5);
  EXPECT_FALSE(Exists(top));
  ExpectOutsideUntouched();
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
