// The reader with the signing build's guard on the host (presets "signing" and
// "signing-asan", which trust the test key trusted-a): what ParseFile leaves
// of the package, ExtractFile refusing a package that is no longer the
// verified file, and destinations created anew rather than written through.
// The sandboxed runs of the program are in driver/upgrader_signing_e2e_test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "package/signing_guard.h"
#include "package/upgrade_file.h"
#include "testsupport/package_bytes.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/signed_package.h"
#include "testsupport/stdout_capture.h"

namespace {

using qv::testsupport::CaptureStdout;
using qv::testsupport::ReadFileBytes;
using qv::testsupport::ScopedTempDir;
using qv::testsupport::WriteFileBytes;
using qv::upgradeFile::UpgradeFile;

const std::vector<std::string> kPayloads = {"zero\n", qv::testsupport::PatternBytes(2500, 1),
                                            "two\n"};

class SigningReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    qv::testsupport::BlockRecipe recipe;
    recipe.keys = {"trusted-a"};
    package =
        qv::testsupport::WithSignatureBlock(qv::testsupport::BuildPackageBytes(kPayloads), recipe);
    ASSERT_FALSE(package.empty());
    ASSERT_TRUE(WriteFileBytes(path, package));
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  }

  bool Parse(UpgradeFile& reader) {
    bool parsed = false;
    output = CaptureStdout([&] { parsed = reader.ParseFile(); });
    return parsed;
  }

  qv::upgradeFile::SigningGuard guard;
  ScopedTempDir dir;
  const std::string path = dir.File("ud-package");
  std::string package;
  std::string output;
};

TEST_F(SigningReaderTest, ParseLeavesThePackageOwnedAndReadOnly) {
  UpgradeFile reader(path);
  reader.SetGuard(&guard);
  ASSERT_TRUE(Parse(reader)) << reader.ErrorMessage();
  EXPECT_NE(output.find("Signature verified: key " + qv::testsupport::TestKeyIdHex("trusted-a") +
                        ", security version 3\n"),
            std::string::npos)
      << output;
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(status.st_mode & 07777, 0400u);
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(path, bytes));
  EXPECT_EQ(bytes, package) << "the package's bytes are never changed";
}

struct ChangeCase {
  const char* name;
  std::function<bool(const std::string& path, const std::string& package)> change;
};

// Between ParseFile and ExtractFile the file at the path is replaced or can
// be written again: nothing is extracted.
TEST_F(SigningReaderTest, PackageChangedAfterParseIsNotExtracted) {
  const ChangeCase cases[] = {
      {"replaced by a copy",
       [](const std::string& p, const std::string& bytes) {
         return WriteFileBytes(p + ".new", bytes) && ::rename((p + ".new").c_str(), p.c_str()) == 0;
       }},
      {"made writable",
       [](const std::string& p, const std::string&) { return ::chmod(p.c_str(), 0644) == 0; }},
      {"given to another user",
       [](const std::string& p, const std::string&) {
         return ::chown(p.c_str(), ::geteuid() + 1000, static_cast<gid_t>(-1)) == 0;
       }},
      {"replaced by a link to itself",
       [](const std::string& p, const std::string&) {
         return ::rename(p.c_str(), (p + ".old").c_str()) == 0 &&
                ::symlink((p + ".old").c_str(), p.c_str()) == 0;
       }},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(path, package) && ::chmod(path.c_str(), 0666) == 0);
    UpgradeFile reader(path);
    reader.SetGuard(&guard);
    ASSERT_TRUE(Parse(reader)) << reader.ErrorMessage();
    ASSERT_TRUE(c.change(path, package));
    const std::string destination = dir.File("extracted");
    ::unlink(destination.c_str());
    EXPECT_FALSE(reader.ExtractFile(1, destination));
    EXPECT_EQ(reader.ErrorMessage(), "Package changed after verification");
    EXPECT_NE(::access(destination.c_str(), F_OK), 0) << "nothing is created";
    ::unlink(path.c_str());
    ::unlink((path + ".old").c_str());
  }
}

// What was at the destination is removed, not written through: a hard link
// to a planted file and a symbolic link both keep their old target intact.
TEST_F(SigningReaderTest, DestinationIsCreatedAnew) {
  UpgradeFile reader(path);
  reader.SetGuard(&guard);
  ASSERT_TRUE(Parse(reader)) << reader.ErrorMessage();
  const std::string planted = dir.File("planted");
  ASSERT_TRUE(WriteFileBytes(planted, "planted"));
  const std::string hardLink = dir.File("hard-link");
  const std::string symbolicLink = dir.File("symbolic-link");
  ASSERT_EQ(::link(planted.c_str(), hardLink.c_str()), 0);
  ASSERT_EQ(::symlink(planted.c_str(), symbolicLink.c_str()), 0);

  for (const std::string& destination : {hardLink, symbolicLink}) {
    SCOPED_TRACE(destination);
    output = CaptureStdout([&] { EXPECT_TRUE(reader.ExtractFile(1, destination)); });
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(destination, bytes));
    EXPECT_EQ(bytes, kPayloads[1]);
    struct stat status;
    ASSERT_EQ(::lstat(destination.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_nlink, 1u);
    ASSERT_TRUE(ReadFileBytes(planted, bytes));
    EXPECT_EQ(bytes, "planted");
  }
}

// A link in a directory's place on the way to the package: refused before
// the takeover, so the file it leads to keeps its owner and mode.
TEST_F(SigningReaderTest, LinkedDirectoryOnTheWayIsRefusedAndNothingChanges) {
  const std::string link = dir.File("ramdisk");
  ASSERT_EQ(::symlink(dir.Path().c_str(), link.c_str()), 0);
  const std::string throughLink = link + "//ud-package";
  UpgradeFile reader(throughLink);
  reader.SetGuard(&guard);
  EXPECT_FALSE(Parse(reader));
  const std::string prefix = "Couldn't secure the package file " + throughLink + ": error: ";
  EXPECT_EQ(reader.ErrorMessage().rfind(prefix, 0), 0u) << reader.ErrorMessage();
  EXPECT_EQ(output, "");
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0666u);
}

}  // namespace
