// The check of what the validator is about to run on, against each thing
// that can be wrong with the RAM disk or a file in it. It only looks
// (lstat), so it runs on a temporary directory.
#include "driver/installed_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fileutil/descriptor_io.h"
#include "fileutil/path_removal.h"
#include "testsupport/scoped_temp_dir.h"

namespace qv::upgrader {
namespace {

using upgrader::utils::WriteFileBytes;

// The error number is dropped, since a case only needs to know whether the removal worked.
bool Remove(const std::string& path) {
  int error = 0;
  return upgrader::utils::RemovePath(path, error);
}

struct Case {
  const char* name;
  // Changes the good RAM disk at `dir`; false when it could not.
  std::function<bool(const std::string& dir)> spoil;
  std::string failure;  // after "<dir>"; empty: the check passes
};

// Each case starts from a directory that would pass, changes it with `spoil`, and compares the
// whole failure text, so a case that fails for some other reason than its own is noticed too.
TEST(InstalledFilesTest, EachFaultIsNamedAndTheFirstOneWins) {
  const Case cases[] = {
      {"all as extracted", [](const std::string&) { return true; }, ""},
      {"RAM disk missing", [](const std::string& d) { return Remove(d); }, ": missing"},
      {"RAM disk a link",
       [](const std::string& d) {
         // The real directory is kept under another name, so the link leads to a complete and
         // correct one. A check that followed links would pass here.
         return ::rename(d.c_str(), (d + ".real").c_str()) == 0 &&
                ::symlink((d + ".real").c_str(), d.c_str()) == 0;
       },
       ": a symbolic link"},
      {"RAM disk a file", [](const std::string& d) { return Remove(d) && WriteFileBytes(d, ""); },
       ": not a directory"},
      {"RAM disk of another user",
       [](const std::string& d) { return ::chown(d.c_str(), 1000, 1000) == 0; },
       ": owned by uid 1000"},
      {"RAM disk open to others",
       [](const std::string& d) { return ::chmod(d.c_str(), 01777) == 0; },
       ": writable by group or others"},
      {"RAM disk open to its group",
       [](const std::string& d) { return ::chmod(d.c_str(), 0775) == 0; },
       ": writable by group or others"},
      {"validator missing",
       [](const std::string& d) { return ::unlink((d + "/fs-validator").c_str()) == 0; },
       "/fs-validator: missing"},
      {"validator a link",
       [](const std::string& d) {
         // The link's target still has the right size, owner and mode, which leaves the link
         // itself as the only fault.
         const std::string v = d + "/fs-validator";
         return ::rename(v.c_str(), (v + ".real").c_str()) == 0 &&
                ::symlink((v + ".real").c_str(), v.c_str()) == 0;
       },
       "/fs-validator: a symbolic link"},
      {"database a directory",
       [](const std::string& d) {
         // The path exists again after the swap, so the answer has to come from the type and not
         // from "missing".
         const std::string f = d + "/filesystem.db";
         return ::unlink(f.c_str()) == 0 && ::mkdir(f.c_str(), 0755) == 0;
       },
       "/filesystem.db: not a regular file"},
      {"database a FIFO",
       [](const std::string& d) {
         // lstat does not open the FIFO, so the check cannot hang waiting for a writer.
         const std::string f = d + "/filesystem.db";
         return ::unlink(f.c_str()) == 0 && ::mkfifo(f.c_str(), 0644) == 0;
       },
       "/filesystem.db: not a regular file"},
      {"validator of another user",
       [](const std::string& d) { return ::chown((d + "/fs-validator").c_str(), 1000, 0) == 0; },
       "/fs-validator: owned by uid 1000"},
      {"kernel image with a second name",
       [](const std::string& d) {
         // The file's content, owner and mode stay as they were; only its link count rises from 1
         // to 2.
         return ::link((d + "/kernel_image").c_str(), (d + "/second").c_str()) == 0;
       },
       "/kernel_image: 2 links"},
      {"validator writable by others",
       [](const std::string& d) { return ::chmod((d + "/fs-validator").c_str(), 0757) == 0; },
       "/fs-validator: writable by group or others"},
      {"kernel image cut short",
       [](const std::string& d) { return ::truncate((d + "/kernel_image").c_str(), 3) == 0; },
       "/kernel_image: 3 bytes, expected 6"},
      {"database grown",
       [](const std::string& d) { return WriteFileBytes(d + "/filesystem.db", "longer db"); },
       "/filesystem.db: 9 bytes, expected 2"},
      // The validator is checked before the kernel image.
      {"two faults",
       [](const std::string& d) {
         // Alone, the truncation would give "/kernel_image: 0 bytes, expected 6". The validator
         // stands first in `files`, so its mode is reported and the kernel image is never looked
         // at.
         return ::truncate((d + "/kernel_image").c_str(), 0) == 0 &&
                ::chmod((d + "/fs-validator").c_str(), 0777) == 0;
       },
       "/fs-validator: writable by group or others"},
  };
  for (const Case& c : cases) {
    // Made anew for every case, because the changes are destructive and would otherwise carry over
    // into the next one.
    testsupport::ScopedTempDir temp;
    ASSERT_FALSE(temp.Path().empty());
    const std::string ramDisk = temp.File("ramdisk");
    ASSERT_EQ(::mkdir(ramDisk.c_str(), 0755), 0);
    // mkdir's mode is reduced by the umask; chmod sets exactly 0755, whatever umask the test runs
    // under.
    ASSERT_EQ(::chmod(ramDisk.c_str(), 0755), 0);
    // The order here is the order of checking, which the "two faults" case relies on. The sizes 5,
    // 6 and 2 are small and distinct, and they are the "expected" figures in the cases above.
    const std::vector<InstalledFile> files = {{ramDisk + "/fs-validator", 5},
                                              {ramDisk + "/kernel_image", 6},
                                              {ramDisk + "/filesystem.db", 2}};
    for (const InstalledFile& file : files) {
      // The content does not matter, only its length does.
      ASSERT_TRUE(WriteFileBytes(file.path, std::string(static_cast<std::size_t>(file.size), 'x')));
      ASSERT_EQ(::chmod(file.path.c_str(), 0755), 0);
    }
    // A change that could not be made ends the test here, instead of showing up as a wrong verdict
    // of the check. Giving files to uid 1000, for instance, normally needs root.
    ASSERT_TRUE(c.spoil(ramDisk)) << c.name;

    // A marker that no case expects as a failure, so a passing check can be shown to leave the
    // string alone.
    std::string failure = "unchanged";
    const bool passed = CheckInstalledFiles(ramDisk, files, failure);
    if (c.failure.empty()) {
      EXPECT_TRUE(passed) << c.name << ": " << failure;
      EXPECT_EQ(failure, "unchanged") << c.name;
    } else {
      EXPECT_FALSE(passed) << c.name;
      EXPECT_EQ(failure, ramDisk + c.failure) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::upgrader
