/*
 * Checks the package writer against two outside views of the format: bytes laid out by a separate
 * test builder, and the reader that parses and extracts packages. Other tests cover refused inputs
 * and failed writes, looking at both the error message and what remains in the directory. The
 * fixture gives each test its own temporary directory and writer, so directory listings can be
 * compared exactly. The size limits are tested on plain numbers through CheckPayloadSizes, and
 * again through the writer with sparse files.
 */
#include "package/package_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "package/upgrade_file.h"
#include "testsupport/package_bytes.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/stdout_capture.h"

namespace {

using qv::testsupport::BuildPackageBytes;
using qv::testsupport::CaptureStdout;
using qv::testsupport::PatternBytes;
using qv::testsupport::ReadFileBytes;
using qv::testsupport::ScopedTempDir;
using qv::testsupport::WriteFileBytes;
using qv::upgradeFile::CheckPayloadSizes;
using qv::upgradeFile::InnerFileSource;
using qv::upgradeFile::PackageFields;
using qv::upgradeFile::PackageWriter;
using qv::upgradeFile::PayloadSizeCheck;
using qv::upgradeFile::UpgradeFile;

// Lists a directory without "." and "..", in whatever order readdir gives. A directory that cannot
// be opened also yields an empty list, so an empty result alone does not prove that the directory
// exists.
std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return names;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(directory);
  return names;
}

// GoogleTest constructs a new fixture for each test, so no files or error messages carry over. The
// ASSERT in SetUp keeps the test body from running without a directory.
class PackageWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.Path().empty()); }
  ScopedTempDir dir;
  PackageWriter writer;
};

// With every field left at zero the writer must give exactly the bytes the
// independent test builder gives.
TEST_F(PackageWriterTest, MatchesTheIndependentLayout) {
  // The empty payload is allowed here because a non-empty one follows it; in last place it would
  // be refused.
  const std::vector<std::string> payloads = {PatternBytes(10, 1), "", PatternBytes(2500, 2)};
  std::vector<InnerFileSource> sources;
  for (const std::string& payload : payloads)
    sources.push_back(InnerFileSource::FromBytes(payload));
  std::string package;
  ASSERT_TRUE(writer.WriteToString(PackageFields(), sources, package)) << writer.ErrorMessage();
  EXPECT_EQ(package, BuildPackageBytes(payloads));
}

// Writes a package with distinct values in its fields, then parses and extracts it with the
// reader, so that writer and reader must agree on offsets, byte order and padding.
TEST_F(PackageWriterTest, RoundTripThroughTheReader) {
  const std::string payloadPath = dir.File("kernel");
  ASSERT_TRUE(WriteFileBytes(payloadPath, PatternBytes(3000, 5)));

  PackageFields fields;
  // The bytes of 0xBEEF differ, as do those of 0x01020304 below, so a swapped byte order would
  // show up.
  fields.shortNumber = 0xBEEF;
  fields.textA = std::string(32, 'A');  // exactly the width
  fields.textB = "board";
  fields.textC = "v1";
  fields.numberA = 0x01020304;
  fields.textD = "d";
  fields.textE = "e";
  fields.numberB = 0xFFFFFFFF;

  InnerFileSource validator = InnerFileSource::FromBytes("#!/bin/sh\nexit 0\n");
  validator.numberA = 7;
  validator.numberB = 8;
  validator.textA = "fs-validator";
  InnerFileSource kernel = InnerFileSource::FromFile(payloadPath);
  kernel.textA = "kernel";
  // Mixes payloads given as bytes with one read from a file, and puts an empty one between two
  // non-empty ones.
  const std::vector<InnerFileSource> sources = {validator, InnerFileSource::FromBytes(""), kernel};

  const std::string output = dir.File("ud-package");
  ASSERT_TRUE(writer.Write(output, fields, sources)) << writer.ErrorMessage();
  struct stat status;
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  // mkostemp creates the file with mode 0600, so 0644 shows that the writer's fchmod took effect.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // The two entries are the payload file "kernel" and the package itself.
  EXPECT_EQ(DirectoryEntries(dir.Path()).size(), 2u) << "no temporary file left behind";

  UpgradeFile reader(output);
  // The result has to leave the lambda through a captured variable, since the parser runs inside
  // CaptureStdout.
  bool parsed = false;
  CaptureStdout([&] { parsed = reader.ParseFile(); });
  ASSERT_TRUE(parsed) << reader.ErrorMessage();
  const auto& information = reader.Information();
  EXPECT_EQ(information.ShortNumber(), 0xBEEFu);
  EXPECT_EQ(information.TextA(), fields.textA);
  // The reader returns the full field width with its padding: 5 characters and 11 NUL bytes make
  // 16. textA fills its 32 bytes exactly and so compares equal without any.
  EXPECT_EQ(information.TextB(), "board" + std::string(11, '\0'));
  EXPECT_EQ(information.TextC(), "v1" + std::string(6, '\0'));
  EXPECT_EQ(information.NumberA(), 0x01020304u);
  EXPECT_EQ(information.NumberB(), 0xFFFFFFFFu);
  // Payload bytes only, without headers: 17 for the script, 0 for the empty file and 3000 for the
  // kernel.
  EXPECT_EQ(information.FileSize(), 17u + 3000u);
  ASSERT_EQ(reader.InnerFileCount(), 3u);
  EXPECT_EQ(reader.InnerFileAt(0).Information().NumberA(), 7u);
  EXPECT_EQ(reader.InnerFileAt(0).Information().NumberB(), 8u);
  EXPECT_EQ(reader.InnerFileAt(0).Information().TextA(), "fs-validator" + std::string(20, '\0'));

  const std::string expected[] = {"#!/bin/sh\nexit 0\n", "", PatternBytes(3000, 5)};
  // Index 1 is the empty inner file; extracting it must still succeed and leave a readable file of
  // zero bytes.
  for (unsigned index = 0; index < 3; ++index) {
    const std::string destination = dir.File("out" + std::to_string(index));
    bool extracted = false;
    CaptureStdout([&] { extracted = reader.ExtractFile(index, destination); });
    ASSERT_TRUE(extracted) << reader.ErrorMessage();
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(destination, bytes));
    EXPECT_EQ(bytes, expected[index]) << index;
  }
}

// Covers repeated runs as well as both output forms: the file and the string form share one
// builder, so their bytes must match too.
TEST_F(PackageWriterTest, SameInputsGiveTheSameBytes) {
  const std::string payloadPath = dir.File("payload");
  ASSERT_TRUE(WriteFileBytes(payloadPath, PatternBytes(5000, 3)));
  PackageFields fields;
  fields.textB = "same";
  const std::vector<InnerFileSource> sources = {InnerFileSource::FromFile(payloadPath),
                                                InnerFileSource::FromBytes("x")};
  ASSERT_TRUE(writer.Write(dir.File("first"), fields, sources)) << writer.ErrorMessage();
  ASSERT_TRUE(writer.Write(dir.File("second"), fields, sources)) << writer.ErrorMessage();
  std::string first;
  std::string second;
  std::string inMemory;
  ASSERT_TRUE(ReadFileBytes(dir.File("first"), first));
  ASSERT_TRUE(ReadFileBytes(dir.File("second"), second));
  ASSERT_TRUE(writer.WriteToString(fields, sources, inMemory)) << writer.ErrorMessage();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, inMemory);
  // One outer header, then a header and payload for each of the two inner files: 5385 bytes in
  // all.
  EXPECT_EQ(first.size(), 128u + 128 + 5000 + 128 + 1);
}

// The earlier file holds different contents, so a match with the independent builder shows that it
// was replaced as a whole, with nothing of it left over.
TEST_F(PackageWriterTest, OverwritesAnEarlierPackage) {
  const std::string output = dir.File("ud-package");
  ASSERT_TRUE(WriteFileBytes(output, "old contents"));
  ASSERT_TRUE(writer.Write(output, PackageFields(), {InnerFileSource::FromBytes("new")}));
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(output, bytes));
  EXPECT_EQ(bytes, BuildPackageBytes({"new"}));
}

// Runs a table of inputs that Prepare() refuses. Since that happens before the temporary file is
// created, the directory must still be empty after each case, which also lets the cases share one
// output path.
TEST_F(PackageWriterTest, RefusedInputsLeaveNoFile) {
  const std::string longText(33, 't');
  struct Case {
    const char* name;
    PackageFields fields;
    std::vector<InnerFileSource> sources;
    std::string messagePart;
  };
  // Takes a pointer to member, so one helper can overfill whichever outer text a case names. The
  // lengths used are one more than the field widths: 33 for 32, 17 for 16 and 9 for 8.
  auto withOuter = [](std::string PackageFields::*field, std::size_t length) {
    PackageFields fields;
    fields.*field = std::string(length, 'x');
    return fields;
  };
  // Placed second in its case, so the message has to name position 1 and not merely the first
  // inner file.
  InnerFileSource longInner = InnerFileSource::FromBytes("p");
  longInner.textA = longText;
  // Only the path is made; no file is created there, so the writer's stat() call fails.
  const std::string missing = dir.File("missing-payload");
  std::vector<Case> cases = {
      {"outer textA",
       withOuter(&PackageFields::textA, 33),
       {InnerFileSource::FromBytes("p")},
       "textA of the outer header"},
      {"outer textB",
       withOuter(&PackageFields::textB, 17),
       {InnerFileSource::FromBytes("p")},
       "textB of the outer header"},
      {"outer textC",
       withOuter(&PackageFields::textC, 9),
       {InnerFileSource::FromBytes("p")},
       "textC of the outer header"},
      {"outer textD",
       withOuter(&PackageFields::textD, 9),
       {InnerFileSource::FromBytes("p")},
       "textD of the outer header"},
      {"outer textE",
       withOuter(&PackageFields::textE, 9),
       {InnerFileSource::FromBytes("p")},
       "textE of the outer header"},
      {"inner textA",
       PackageFields(),
       {InnerFileSource::FromBytes("p"), longInner},
       "textA of inner file 1"},
      {"no inner file", PackageFields(), {}, "at least one inner file"},
      {"missing payload",
       PackageFields(),
       {InnerFileSource::FromFile(missing)},
       "Couldn't open payload file " + missing + ": error: No such file or directory"},
      {"payload is a directory",
       PackageFields(),
       {InnerFileSource::FromFile(dir.Path())},
       "is not a regular file"},
  };

  const std::string output = dir.File("ud-package");
  for (const Case& c : cases) {
    EXPECT_FALSE(writer.Write(output, c.fields, c.sources)) << c.name;
    EXPECT_NE(writer.ErrorMessage().find(c.messagePart), std::string::npos)
        << c.name << ": " << writer.ErrorMessage();
    EXPECT_TRUE(DirectoryEntries(dir.Path()).empty()) << c.name;
    // The string form goes through the same checks and must refuse the same inputs.
    std::string bytes;
    EXPECT_FALSE(writer.WriteToString(c.fields, c.sources, bytes)) << c.name;
  }
}

// The first source is fine and the second does not exist, so the whole call must fail. The listing
// afterwards proves two things: the old file is still there, and no temporary file lies beside it.
TEST_F(PackageWriterTest, FailedWriteLeavesAnEarlierFileUntouched) {
  const std::string output = dir.File("ud-package");
  ASSERT_TRUE(WriteFileBytes(output, "earlier"));
  EXPECT_FALSE(
      writer.Write(output, PackageFields(),
                   {InnerFileSource::FromBytes("a"), InnerFileSource::FromFile(dir.File("gone"))}));
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(output, bytes));
  EXPECT_EQ(bytes, "earlier");
  EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{"ud-package"});
}

// The inputs pass the checks, so the failure comes from creating the temporary file, which needs
// the target's directory to exist.
TEST_F(PackageWriterTest, OutputInAMissingDirectory) {
  const std::string output = dir.File("no-such-dir/ud-package");
  EXPECT_FALSE(writer.Write(output, PackageFields(), {InnerFileSource::FromBytes("a")}));
  // rfind with position 0 tests for a prefix. The comparison stops at ".tmp" because what follows
  // in the name is not fixed.
  EXPECT_EQ(writer.ErrorMessage().rfind("Couldn't create temporary file " + output + ".tmp", 0), 0u)
      << writer.ErrorMessage();
  EXPECT_NE(writer.ErrorMessage().find(": error: No such file or directory"), std::string::npos);
}

// Every size limit of the format, on sizes alone: what the tool asks before
// it reads a byte.
TEST(CheckPayloadSizesTest, NamesTheFirstInnerFileBeyondALimit) {
  using Problem = PayloadSizeCheck::Problem;
  constexpr uint64_t kMax = UINT32_MAX;
  // Headers are 128 bytes, so one inner file costs 256 before its payload: kMax - 256 just fits
  // and kMax - 255 is one byte over. kMax is odd, so two halves add up to kMax - 1, and three
  // headers of 384 bytes in total bring that to kMax + 383.
  const struct {
    const char* name;
    std::vector<uint64_t> sizes;
    Problem problem;
    std::size_t position;
    // Zero means the length is not compared for this case.
    uint64_t packageLength;
  } cases[] = {
      {"one empty payload", {0}, Problem::None, 0, 256},
      {"empty ones before a non-empty one", {0, 0, 7}, Problem::None, 0, 519},
      {"largest package", {kMax - 256}, Problem::None, 0, kMax},
      {"no inner file", {}, Problem::NoInnerFile, 0, 0},
      {"payload of 4 GiB", {1, kMax + 1}, Problem::PayloadTooLarge, 1, 0},
      {"one byte too long", {kMax - 255}, Problem::PackageTooLong, 0, kMax + 1},
      {"headers push it over", {kMax / 2, kMax / 2}, Problem::PackageTooLong, 1, kMax + 384 - 1},
      {"empty after the last non-empty", {5, 0, 5, 0}, Problem::UnreachableEmpty, 3, 0},
      {"empty only", {0, 0}, Problem::UnreachableEmpty, 1, 0},
  };
  for (const auto& c : cases) {
    PayloadSizeCheck check;
    // The return value and the recorded problem must agree: true goes with Problem::None and false
    // with the others.
    EXPECT_EQ(CheckPayloadSizes(c.sizes, check), c.problem == Problem::None) << c.name;
    EXPECT_EQ(check.problem, c.problem) << c.name;
    EXPECT_EQ(check.position, c.position) << c.name;
    if (c.packageLength != 0) {
      EXPECT_EQ(check.packageLength, c.packageLength) << c.name;
    }
  }
}

// The empty payload at position 1 is acceptable because "b" follows it; the one at position 3 is
// what gets refused, and the message names 2 as the last file a reader would reach.
TEST_F(PackageWriterTest, EmptyPayloadsAfterTheLastNonEmptyOneAreRefused) {
  std::string bytes;
  EXPECT_FALSE(
      writer.WriteToString(PackageFields(),
                           {InnerFileSource::FromBytes("a"), InnerFileSource::FromBytes(""),
                            InnerFileSource::FromBytes("b"), InnerFileSource::FromBytes("")},
                           bytes));
  EXPECT_EQ(writer.ErrorMessage(),
            "The payload of inner file 3 is empty and no non-empty one follows it: a reader ends "
            "the package at inner file 2 and would never see it");
  // The writer hands over its bytes only on success, so a refusal leaves the string as it was. The
  // same writer then accepts a valid list, showing that an earlier failure does not block it.
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(writer.WriteToString(
      PackageFields(), {InnerFileSource::FromBytes(""), InnerFileSource::FromBytes("b")}, bytes))
      << writer.ErrorMessage();
}

// Sparse files stand in for payloads beyond 32 bits; they are refused
// before a byte of them is read.
TEST_F(PackageWriterTest, PayloadSizesMustFitThirtyTwoBits) {
  // truncate extends an empty file to the given size without writing data, and stat() reports that
  // size. The checks are EXPECT because an ASSERT cannot be used in a lambda that returns a value.
  auto sparse = [&](const std::string& name, off_t size) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(WriteFileBytes(path, ""));
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  };
  // 2^32 bytes is one more than a 32-bit size field can hold, so this file fails on its own. The
  // other, at 2^31 + 1, fits alone and is refused only when used twice.
  const std::string huge = sparse("huge", off_t{1} << 32);
  const std::string half = sparse("half", (off_t{1} << 31) + 1);
  const std::string output = dir.File("ud-package");

  EXPECT_FALSE(writer.Write(output, PackageFields(), {InnerFileSource::FromFile(huge)}));
  EXPECT_NE(writer.ErrorMessage().find(huge), std::string::npos) << writer.ErrorMessage();
  EXPECT_NE(writer.ErrorMessage().find("4294967296 bytes"), std::string::npos)
      << writer.ErrorMessage();

  EXPECT_FALSE(writer.Write(output, PackageFields(),
                            {InnerFileSource::FromFile(half), InnerFileSource::FromFile(half)}));
  // The first copy is accepted, so the message names position 1, where the running length passes
  // the limit. The payloads alone add up to 2 * 2147483649 = 4294967298.
  EXPECT_NE(writer.ErrorMessage().find("inner file 1 (" + half + ")"), std::string::npos)
      << writer.ErrorMessage();
  EXPECT_NE(writer.ErrorMessage().find("add up to 4294967298 bytes"), std::string::npos)
      << writer.ErrorMessage();
  EXPECT_FALSE(::access(output.c_str(), F_OK) == 0);
}

}  // namespace
