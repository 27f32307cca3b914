/*
 * Runs the package reader over real files in a temporary directory: whole packages, cut ones, ones
 * with a changed byte and ones whose sizes disagree. The fixture writes the bytes, calls ParseFile
 * and keeps what it printed; the tests compare messages, failure kinds, payload offsets and the
 * inner file list. A reader keeps its path, lists, message and Valid() state between calls, so
 * some tests use one reader twice to pin what carries over, while the loops take a fresh reader
 * per case. Two recorders near the end show what the reader hands to its guard and its events, and
 * in which order.
 */
#include "package/upgrade_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testsupport/package_bytes.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/stdout_capture.h"

namespace {

using qv::testsupport::BuildPackageBytes;
using qv::testsupport::CaptureStdout;
using qv::testsupport::FixInnerDigest;
using qv::testsupport::FixOuterDigest;
using qv::testsupport::IncrementByte;
using qv::testsupport::InnerHeaderOffset;
using qv::testsupport::PatternBytes;
using qv::testsupport::PutBigEndian32;
using qv::testsupport::ReferenceMd5;
using qv::testsupport::ScopedTempDir;
using qv::testsupport::WriteFileBytes;
using qv::upgradeFile::FailureKind;
using qv::upgradeFile::UpgradeFile;

class UpgradeFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.Path().empty()); }

  // Uses EXPECT because an ASSERT needs a function that returns void. Calls with the same name
  // give the same path: loops that damage one package write over the file of the last round, while
  // a test that needs two packages side by side has to name them.
  std::string PackageAt(const std::string& bytes, const std::string& name = "ud-package") {
    const std::string path = dir.File(name);
    EXPECT_TRUE(WriteFileBytes(path, bytes));
    return path;
  }

  // Runs ParseFile(path) and returns its result, keeping its output.
  bool Parse(UpgradeFile& reader, const std::string& path) {
    bool result = false;
    // CaptureStdout returns the printed text, so the parse result leaves the lambda through a
    // captured reference. Each call replaces the output of the one before.
    output = CaptureStdout([&] { result = reader.ParseFile(path); });
    return result;
  }

  ScopedTempDir dir;
  std::string output;
};

// The smallest package, spelled out byte by byte without any project code:
// outer header with fileSize 0, one inner file with an empty payload.
TEST_F(UpgradeFileTest, SmallestPackageSpelledOut) {
  // 128 bytes of outer header plus 128 of inner header; with an empty payload the package ends
  // there.
  std::string package(256, '\0');
  const unsigned char outerIdentity[] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
  const unsigned char innerIdentity[] = {0xF1, 0xE2, 0xD3, 0xC4};
  for (std::size_t i = 0; i < 6; ++i) package[i] = static_cast<char>(outerIdentity[i]);
  for (std::size_t i = 0; i < 4; ++i) package[128 + i] = static_cast<char>(innerIdentity[i]);
  const auto outerDigest = ReferenceMd5(package.substr(0, 112));
  // An inner digest covers the payload as well as the first 112 header bytes; the payload is empty
  // here, so the header bytes are the whole input.
  const auto innerDigest = ReferenceMd5(package.substr(128, 112));
  for (std::size_t i = 0; i < 16; ++i) {
    package[112 + i] = static_cast<char>(outerDigest[i]);
    package[240 + i] = static_cast<char>(innerDigest[i]);
  }
  ASSERT_EQ(package, BuildPackageBytes({""}));  // the helper agrees

  UpgradeFile reader(PackageAt(package));
  bool result = false;
  output = CaptureStdout([&] { result = reader.ParseFile(); });
  ASSERT_TRUE(result) << reader.ErrorMessage();
  EXPECT_TRUE(reader.Valid());
  // The total counts the outer header too, hence 256 after the first inner header. Although the
  // outer size is 0 and so is met from the start, one inner file is still read: the comparison
  // comes after a payload.
  EXPECT_EQ(output, "Upgrade file size0\nRead 128 bytes: Total 256\nBytes to read 0\n");
  EXPECT_EQ(reader.PayloadOffsets(), std::vector<uint32_t>{256});
  ASSERT_EQ(reader.InnerFileCount(), 1u);
  EXPECT_EQ(reader.InnerFileAt(0).FileSize(), 0u);
  EXPECT_EQ(reader.ErrorMessage(), "");
}

TEST_F(UpgradeFileTest, ThreeInnerFilesGiveTheirOffsetsAndProgress) {
  UpgradeFile reader;
  ASSERT_TRUE(
      Parse(reader, PackageAt(BuildPackageBytes({PatternBytes(10, 1), "", PatternBytes(900, 2)}))))
      << reader.ErrorMessage();
  EXPECT_EQ(output,
            "Upgrade file size910\n"
            "Read 128 bytes: Total 256\nBytes to read 10\n"
            "Read 128 bytes: Total 394\nBytes to read 0\n"
            "Read 128 bytes: Total 522\nBytes to read 900\n");
  // Each offset is the previous one plus its payload and the next header: 256 + 10 + 128 = 394,
  // then 394 + 0 + 128 = 522.
  EXPECT_EQ(reader.PayloadOffsets(), (std::vector<uint32_t>{256, 394, 522}));
  ASSERT_EQ(reader.InnerFileCount(), 3u);
  EXPECT_EQ(reader.InnerFileAt(2).FileSize(), 900u);
  EXPECT_EQ(reader.Information().FileSize(), 910u);
}

// The payload total passes the outer fileSize without meeting it, so the
// walk runs on to the end of the file.
TEST_F(UpgradeFileTest, OuterSizeNeverMetRunsIntoEndOfFile) {
  // The payloads add up to 910, one less than the size claimed, so after the third one the walk
  // asks for a fourth header and reads 0 bytes.
  const std::string package =
      BuildPackageBytes({PatternBytes(10, 1), "", PatternBytes(900, 2)}, 911);
  UpgradeFile reader;
  EXPECT_FALSE(Parse(reader, PackageAt(package)));
  EXPECT_EQ(reader.ErrorMessage(), "Unable to read inner file header");
  EXPECT_FALSE(reader.Valid());
  EXPECT_EQ(reader.InnerFileCount(), 3u);
  EXPECT_EQ(reader.PayloadOffsets(), (std::vector<uint32_t>{256, 394, 522}));
  // Nothing more was read, so the total stays at the file size, 512 header bytes + 910 = 1422. The
  // line is printed even though the read came back empty.
  const std::string lastLine = "Read 0 bytes: Total " + std::to_string(package.size()) + "\n";
  // Without this the subtraction below would wrap round on a short output and substr would throw.
  ASSERT_GE(output.size(), lastLine.size());
  EXPECT_EQ(output.substr(output.size() - lastLine.size()), lastLine);
}

TEST_F(UpgradeFileTest, OuterSizeBelowFirstPayloadTakesTrailingBytesAsInnerFiles) {
  // Two real inner files, outer size claims only 5 bytes: the first inner
  // file overshoots, the second is read as a further inner file, then the
  // file ends.
  UpgradeFile reader;
  // The running payload sum goes 10, 13 and does not equal 5 at either step. The walk ends well on
  // an equal sum, not on one that has gone past.
  EXPECT_FALSE(
      Parse(reader, PackageAt(BuildPackageBytes({PatternBytes(10, 1), PatternBytes(3, 2)}, 5))));
  EXPECT_EQ(reader.ErrorMessage(), "Unable to read inner file header");
  EXPECT_EQ(reader.InnerFileCount(), 2u);
}

TEST_F(UpgradeFileTest, FailuresBeforeTheFirstInnerFile) {
  // On Linux a directory can be opened for reading but not read, so the failure comes at the
  // header read and not at the open.
  ASSERT_EQ(::mkdir(dir.File("a-directory").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string message;
    FailureKind kind;
  };
  const Case cases[] = {
      {"missing file", dir.File("missing"),
       "Couldn't open file " + dir.File("missing") + ": error: No such file or directory",
       FailureKind::kOpen},
      {"100 bytes", PackageAt(BuildPackageBytes({"abc"}).substr(0, 100), "short"),
       "Unable to read header bytes", FailureKind::kHeaderRead},
      {"a directory", dir.File("a-directory"), "Unable to read header bytes",
       FailureKind::kHeaderRead},
      {"not a package", PackageAt(std::string(300, 'x'), "garbage"), "Unable to parse header",
       FailureKind::kHeaderParse},
  };
  for (const Case& c : cases) {
    UpgradeFile reader;
    EXPECT_EQ(reader.LastFailure(), FailureKind::kNone);
    EXPECT_FALSE(Parse(reader, c.path)) << c.name;
    EXPECT_EQ(reader.ErrorMessage(), c.message) << c.name;
    EXPECT_EQ(reader.LastFailure(), c.kind) << c.name;
    // The first progress line is printed only once the outer header has been accepted.
    EXPECT_EQ(output, "") << c.name;
    EXPECT_FALSE(reader.Valid()) << c.name;
    EXPECT_EQ(reader.Path(), c.path) << c.name;
  }
}

// The headers' digest names what the walk accepted: the outer header and
// each verified inner header, in file order; a walk that fails keeps those
// before the failure, and one that accepted nothing has none.
TEST_F(UpgradeFileTest, HeadersDigestCoversTheAcceptedHeaders) {
  std::string package = BuildPackageBytes({PatternBytes(10, 1), "", PatternBytes(900, 2)});
  std::size_t second = 0;
  std::size_t third = 0;
  ASSERT_TRUE(InnerHeaderOffset(package, 1, second));
  ASSERT_TRUE(InnerHeaderOffset(package, 2, third));
  // substr copies, so these headers stay as they were when the package is damaged further down.
  const std::string outer = package.substr(0, 128);
  const std::string headers[] = {package.substr(128, 128), package.substr(second, 128),
                                 package.substr(third, 128)};
  unsigned char digest[16];
  {
    UpgradeFile reader;
    ASSERT_TRUE(Parse(reader, PackageAt(package)));
    ASSERT_TRUE(reader.HeadersDigest(digest));
    // Four headers of 128 bytes, 512 in all, joined with no payload bytes between them.
    const qv::testsupport::Digest expected =
        ReferenceMd5(outer + headers[0] + headers[1] + headers[2]);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), digest));
  }
  {
    // The third payload damaged: its header is not counted.
    IncrementByte(package, third + 128 + 5);
    UpgradeFile reader;
    ASSERT_FALSE(Parse(reader, PackageAt(package, "damaged")));
    ASSERT_TRUE(reader.HeadersDigest(digest));
    const qv::testsupport::Digest expected = ReferenceMd5(outer + headers[0] + headers[1]);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), digest));
  }
  {
    UpgradeFile reader;
    ASSERT_FALSE(Parse(reader, PackageAt(package.substr(0, 100), "short")));
    EXPECT_FALSE(reader.HeadersDigest(digest));
  }
}

TEST_F(UpgradeFileTest, NoFileSpecified) {
  UpgradeFile reader;
  // An empty path means the stored one, and this reader was constructed without one.
  EXPECT_FALSE(Parse(reader, ""));
  EXPECT_EQ(reader.ErrorMessage(), "No file specified");
  EXPECT_EQ(reader.LastFailure(), FailureKind::kNoFile);
  EXPECT_FALSE(reader.ParseFile());
  EXPECT_EQ(reader.ErrorMessage(), "No file specified");
}

// A package cut at every length fails with the message of the region the
// cut falls in, and keeps the inner files completed before it.
TEST_F(UpgradeFileTest, CutAtEveryLength) {
  const std::string package = BuildPackageBytes({PatternBytes(5, 1), PatternBytes(1500, 2)});
  // Offset 261. A cut at a boundary belongs to the region that starts there: 256 bytes hold a full
  // inner header and none of its payload, while 261 bytes hold the first inner file whole, so it
  // is listed.
  const std::size_t secondHeader = 128 + 128 + 5;
  // The full length is left out, since that package is good. The 1,500 bytes of the second payload
  // take two pieces, 1,024 and 476, so cuts fall in a full piece and in the last one.
  for (std::size_t length = 0; length < package.size(); ++length) {
    std::string expected;
    FailureKind kind = FailureKind::kNone;
    std::size_t listed = 0;
    if (length < 128) {
      expected = "Unable to read header bytes";
      kind = FailureKind::kHeaderRead;
    } else if (length < 256) {
      expected = "Unable to read inner file header";
      kind = FailureKind::kInnerHeaderRead;
    } else if (length < secondHeader) {
      expected = "Unable to read bytes";
      kind = FailureKind::kPayloadRead;
    } else if (length < secondHeader + 128) {
      expected = "Unable to read inner file header";
      kind = FailureKind::kInnerHeaderRead;
      listed = 1;
    } else {
      expected = "Unable to read bytes";
      kind = FailureKind::kPayloadRead;
      listed = 1;
    }
    UpgradeFile reader;
    EXPECT_FALSE(Parse(reader, PackageAt(package.substr(0, length)))) << "length " << length;
    EXPECT_EQ(reader.ErrorMessage(), expected) << "length " << length;
    EXPECT_EQ(reader.LastFailure(), kind) << "length " << length;
    EXPECT_EQ(reader.InnerFileCount(), listed) << "length " << length;
    EXPECT_EQ(reader.PayloadOffsets().size(), listed) << "length " << length;
  }
}

TEST_F(UpgradeFileTest, ChangeToAnyOuterHeaderByteIsRefused) {
  const std::string good = BuildPackageBytes({PatternBytes(20, 3)});
  for (std::size_t offset = 0; offset < 128; ++offset) {
    std::string package = good;
    IncrementByte(package, offset);
    UpgradeFile reader;
    EXPECT_FALSE(Parse(reader, PackageAt(package))) << "byte " << offset;
    EXPECT_EQ(reader.ErrorMessage(), "Unable to parse header") << "byte " << offset;
    // The reader's own message is the same for each of these failures; the reason has to be taken
    // from Information().
    EXPECT_EQ(reader.Information().ErrorMessage(),
              offset < 6 ? "Header identity failed" : "Header MD5 check failed")
        << "byte " << offset;
    EXPECT_EQ(output, "") << "byte " << offset;
  }
}

TEST_F(UpgradeFileTest, ChangeToAnInnerHeaderByteIsRefused) {
  const std::string good = BuildPackageBytes({PatternBytes(20, 3), PatternBytes(7, 4)});
  std::size_t second = 0;
  ASSERT_TRUE(InnerHeaderOffset(good, 1, second));
  for (std::size_t offset = 0; offset < 128; ++offset) {
    // A changed size makes the reader ask for another number of bytes: 8 instead of 7 when byte 15
    // goes up by one, which ends in a failed read and not in a digest mismatch.
    if (offset >= 12 && offset < 16) continue;  // the size: see below
    std::string package = good;
    IncrementByte(package, second + offset);
    UpgradeFile reader;
    EXPECT_FALSE(Parse(reader, PackageAt(package))) << "byte " << offset;
    EXPECT_EQ(reader.ErrorMessage(),
              offset < 4 ? "Unable to parse inner header" : "Header MD5 check failed")
        << "byte " << offset;
    EXPECT_EQ(reader.InnerFileCount(), 1u) << "byte " << offset;
  }
}

TEST_F(UpgradeFileTest, InnerSizeBeyondTheFileWithARepairedDigest) {
  std::string package = BuildPackageBytes({PatternBytes(20, 3)});
  // The inner size at 140 and the outer size at 88 both claim 21 bytes where 20 exist.
  PutBigEndian32(package, 128 + 12, 21);
  PutBigEndian32(package, 88, 21);
  // Has to follow the change of the outer size, or the walk would stop at the outer header.
  FixOuterDigest(package);
  // FixInnerDigest cannot cover a payload that is not there; the read fails
  // first anyway.
  UpgradeFile reader;
  EXPECT_FALSE(Parse(reader, PackageAt(package)));
  EXPECT_EQ(reader.ErrorMessage(), "Unable to read bytes");
  EXPECT_EQ(output, "Upgrade file size21\nRead 128 bytes: Total 256\nBytes to read 21\n");
}

TEST_F(UpgradeFileTest, ChangedPayloadByteFailsItsInnerFileOnly) {
  const std::string good =
      BuildPackageBytes({PatternBytes(10, 1), PatternBytes(2000, 2), PatternBytes(3, 3)});
  std::size_t second = 0;
  ASSERT_TRUE(InnerHeaderOffset(good, 1, second));
  std::string package = good;
  // Byte 1,500 lies in the second piece of 1,024, so the digest has to run over all pieces to
  // notice it.
  IncrementByte(package, second + 128 + 1500);

  UpgradeFile reader;
  EXPECT_FALSE(Parse(reader, PackageAt(package)));
  // The message speaks of the header, but the digest takes in the payload too. The third inner
  // file is intact and still not listed, because the walk ends at the first failure.
  EXPECT_EQ(reader.ErrorMessage(), "Header MD5 check failed");
  EXPECT_EQ(reader.PayloadOffsets(), std::vector<uint32_t>{256});
  EXPECT_EQ(reader.InnerFileCount(), 1u);
  EXPECT_FALSE(reader.Valid());

  // With the digest repaired the same bytes are accepted: the digest was
  // the only thing that failed.
  ASSERT_TRUE(FixInnerDigest(package, 1));
  UpgradeFile repaired;
  EXPECT_TRUE(Parse(repaired, PackageAt(package))) << repaired.ErrorMessage();
}

TEST_F(UpgradeFileTest, TrailingBytesAreIgnored) {
  UpgradeFile reader;
  EXPECT_TRUE(Parse(reader, PackageAt(BuildPackageBytes({PatternBytes(10, 1)}) + "trailing junk")))
      << reader.ErrorMessage();
  EXPECT_EQ(reader.InnerFileCount(), 1u);
}

TEST_F(UpgradeFileTest, ParseTwiceAppendsASecondRun) {
  const std::string path = PackageAt(BuildPackageBytes({PatternBytes(10, 1), PatternBytes(4, 2)}));
  UpgradeFile reader(path);
  ASSERT_TRUE(Parse(reader, ""));
  ASSERT_TRUE(Parse(reader, path));
  // A new call does not clear the lists: the second run's inner files get the indexes 2 and 3,
  // after those of the first run.
  EXPECT_EQ(reader.PayloadOffsets(), (std::vector<uint32_t>{256, 394, 256, 394}));
  EXPECT_EQ(reader.InnerFileCount(), 4u);
  EXPECT_EQ(reader.InnerFileAt(3).FileSize(), 4u);
}

TEST_F(UpgradeFileTest, FailureKeepsEarlierSuccessAndLists) {
  const std::string good = PackageAt(BuildPackageBytes({PatternBytes(10, 1)}), "good");
  UpgradeFile reader(good);
  ASSERT_TRUE(Parse(reader, ""));
  EXPECT_FALSE(Parse(reader, dir.File("missing")));
  // Valid() still speaks for the earlier call; the last call is judged by its return value.
  EXPECT_TRUE(reader.Valid());
  EXPECT_EQ(reader.InnerFileCount(), 1u);
  // A later success leaves the old message in place.
  ASSERT_TRUE(Parse(reader, good));
  EXPECT_EQ(reader.ErrorMessage(),
            "Couldn't open file " + dir.File("missing") + ": error: No such file or directory");
}

TEST_F(UpgradeFileTest, NewPathReplacesTheStoredOne) {
  const std::string first = PackageAt(BuildPackageBytes({"first"}), "first");
  const std::string second = PackageAt(BuildPackageBytes({"second!"}), "second");
  UpgradeFile reader(first);
  ASSERT_TRUE(Parse(reader, second));
  // ParseFile(path) stores its argument over the constructor's, and ExtractFile opens the stored
  // path again.
  EXPECT_EQ(reader.Path(), second);
  const std::string destination = dir.File("out");
  bool extracted = false;
  CaptureStdout([&] { extracted = reader.ExtractFile(0, destination); });
  ASSERT_TRUE(extracted) << reader.ErrorMessage();
  std::string bytes;
  ASSERT_TRUE(qv::testsupport::ReadFileBytes(destination, bytes));
  EXPECT_EQ(bytes, "second!");
}

TEST_F(UpgradeFileTest, LargePayloadIsStreamedAndVerified) {
  // Chunks of 1,024 bytes and a final partial one.
  const std::string package =
      BuildPackageBytes({PatternBytes(2500, 9), PatternBytes(1024, 1), PatternBytes(1, 2)});
  UpgradeFile reader;
  ASSERT_TRUE(Parse(reader, PackageAt(package))) << reader.ErrorMessage();
  // 256 + 2500 + 128 = 2884 and 2884 + 1024 + 128 = 4036. The sizes cover two full pieces with 452
  // bytes left over, exactly one piece, and a single byte.
  EXPECT_EQ(reader.PayloadOffsets(), (std::vector<uint32_t>{256, 2884, 4036}));
}

}  // namespace

// Records what the reader shows its guard and its events.
struct RecordingGuard final : qv::upgradeFile::ReaderGuard {
  int OpenPackage(const std::string& path, qv::upgradeFile::PackageUse use,
                  qv::upgradeFile::Failure& failure) override {
    calls += use == qv::upgradeFile::PackageUse::kWalk ? "open;" : "open-extraction;";
    return OpenPlainly(path, use, failure);
  }
  bool PackageOpened(int, const std::string&, qv::upgradeFile::PackageUse,
                     qv::upgradeFile::Failure&) override {
    calls += "opened;";
    return true;
  }
  void BytesRead(const unsigned char* bytes, std::size_t length) override {
    seen.append(reinterpret_cast<const char*>(bytes), length);
  }
  // On a refusal the guard fills in the failure before it returns false; the reader takes its kind
  // and message from there.
  bool EndReached(int, const std::string&, uint32_t packageEnd, qv::upgradeFile::ReaderEvents*,
                  qv::upgradeFile::Failure& failure) override {
    calls += "end " + std::to_string(packageEnd) + ";";
    if (!refuseAtEnd) return true;
    failure.kind = FailureKind::kSignature;
    failure.reason = "refused at the end";
    return false;
  }
  // Entries for the calls other than BytesRead, each closed by a semicolon, so a single string
  // comparison checks both their order and their number.
  std::string calls;
  std::string seen;
  bool refuseAtEnd = false;
};

struct RecordingEvents final : qv::upgradeFile::ReaderEvents {
  void Line(const char* line) override { lines += std::string(line) + "\n"; }
  void BytesConsumed(uint64_t bytes) override { consumed.push_back(bytes); }
  std::string lines;
  std::vector<uint64_t> consumed;
};

TEST_F(UpgradeFileTest, GuardSeesExactlyThePackageBytesOfTheWalk) {
  const std::string package =
      BuildPackageBytes({PatternBytes(2500, 3), "", PatternBytes(1024, 4), PatternBytes(7, 5)});
  RecordingGuard guard;
  UpgradeFile reader;
  reader.SetGuard(&guard);
  // What follows the package's end (a signature block) is not read.
  ASSERT_TRUE(Parse(reader, PackageAt(package + "trailing bytes"))) << reader.ErrorMessage();
  EXPECT_EQ(guard.seen, package);
  EXPECT_EQ(guard.calls, "open;opened;end " + std::to_string(package.size()) + ";");

  // A failed walk shows the bytes it read before the failure, and reaches
  // no end.
  std::string damaged = package;
  std::size_t third = 0;
  ASSERT_TRUE(InnerHeaderOffset(damaged, 2, third));
  IncrementByte(damaged, third + 128 + 5);
  guard.seen.clear();
  guard.calls.clear();
  ASSERT_FALSE(Parse(reader, PackageAt(damaged, "damaged")));
  EXPECT_EQ(reader.ErrorMessage(), "Header MD5 check failed");
  EXPECT_EQ(reader.LastFailure(), FailureKind::kDigest);
  // The damage is at byte 5 of the third payload, but the digest is compared only after the whole
  // payload: the guard sees 2884 + 128 + 1024 = 4036 bytes and nothing of the fourth inner file.
  EXPECT_EQ(guard.seen, damaged.substr(0, third + 128 + 1024));
  EXPECT_EQ(guard.calls, "open;opened;");

  // The guard's refusal at the end is the walk's failure; extraction opens
  // through the guard too.
  guard.refuseAtEnd = true;
  // A new reader is needed: the first one has had a success, and its Valid() would stay true.
  UpgradeFile refused;
  refused.SetGuard(&guard);
  ASSERT_FALSE(Parse(refused, PackageAt(package, "refused")));
  EXPECT_EQ(refused.ErrorMessage(), "refused at the end");
  EXPECT_EQ(refused.LastFailure(), FailureKind::kSignature);
  EXPECT_FALSE(refused.Valid());
  guard.calls.clear();
  output = CaptureStdout([&] { EXPECT_TRUE(refused.ExtractFile(0, dir.File("out"))); });
  EXPECT_EQ(guard.calls, "open-extraction;opened;");

  // The plain guard again: nothing more is seen.
  guard.seen.clear();
  reader.SetGuard(nullptr);
  ASSERT_TRUE(Parse(reader, PackageAt(package, "again")));
  EXPECT_EQ(guard.seen, "");
}

// The events receive exactly the lines the device writes to standard
// output, and nothing reaches standard output; the bytes consumed grow to
// the package's end.
TEST_F(UpgradeFileTest, EventsTakeTheProgressLinesInsteadOfStandardOutput) {
  const std::string path = PackageAt(BuildPackageBytes({PatternBytes(2500, 3)}));
  UpgradeFile plain;
  ASSERT_TRUE(Parse(plain, path));
  const std::string standardOutput = output;

  RecordingEvents events;
  UpgradeFile reader;
  reader.SetEvents(&events);
  ASSERT_TRUE(Parse(reader, path));
  EXPECT_EQ(output, "");
  EXPECT_EQ(events.lines, standardOutput);
  // The count is cumulative over the file: outer header 128, inner header 256, then pieces of
  // 1,024, 1,024 and 452 up to the file size of 2756.
  EXPECT_EQ(events.consumed, (std::vector<uint64_t>{128, 256, 1280, 2304, 2756}));

  events.consumed.clear();
  output = CaptureStdout([&] { EXPECT_TRUE(reader.ExtractFile(0, dir.File("out"))); });
  EXPECT_EQ(output, "");
  EXPECT_EQ(events.lines, standardOutput + "Bytes to extract 2500\n");
  // Extraction counts from 0 and takes in payload bytes alone, so it ends at 2500 and not at 2756.
  EXPECT_EQ(events.consumed, (std::vector<uint64_t>{1024, 2048, 2500}));
}
