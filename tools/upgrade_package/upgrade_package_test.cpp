// The upgrade-package binary, run as a user runs it, checked by its exit
// status and exact output.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "testsupport/package_bytes.h"
#include "testsupport/program_run.h"
#include "testsupport/scoped_temp_dir.h"

namespace qv::tools {
namespace {

using qv::testsupport::Lines;
using qv::testsupport::ProgramOutput;
using qv::testsupport::ReadFileBytes;
using qv::testsupport::WriteFileBytes;
using namespace std::string_literals;

// Each test gets its own fixture object, and so its own temporary directory, in which names such
// as p.pkg cannot clash with another test's. A test puts its inputs there with Write or
// WriteSparse, starts the tool as a child process through Run, Create or CreateAny, and then looks
// at what is left with Read, Exists and DirectoryEntries. Expected text is compared whole in most
// places, so a change to the wording of a message in the tool has to be made here too.
class UpgradePackageTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a test does not go on to
  // write files when the temporary directory has no path.
  void SetUp() override { ASSERT_FALSE(dir.Path().empty()); }

  // The tool gets the temporary directory as its third argument to RunProgram, so relative names
  // such as out.pkg refer to files there, and the expected messages can hold the bare names
  // instead of a path that changes from run to run.
  ProgramOutput Run(const std::vector<std::string>& arguments) {
    return qv::testsupport::RunProgram(UPGRADE_PACKAGE_PATH, arguments, dir.Path());
  }

  // Gives the name back so that a call can stand inside a list of command arguments, as in
  // WritePayloads. The check is an EXPECT because GoogleTest's ASSERT macros return without a
  // value and so do not compile in a function that returns a string.
  std::string Write(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(WriteFileBytes(dir.File(name), bytes));
    return name;
  }

  // A failed read is recorded as a test failure naming the file, and the function still returns,
  // so the comparison that follows in the test is made as well.
  std::string Read(const std::string& name) {
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(dir.File(name), bytes)) << name;
    return bytes;
  }

  // A file of `size` zero bytes that takes no room on disk.
  void WriteSparse(const std::string& name, off_t size) {
    // O_TRUNC empties an existing file first, so the length set below consists of a hole alone and
    // reads as zeros throughout.
    const int fd = ::open(dir.File(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // An ASSERT is possible here because the function returns void. It leaves this helper only;
    // the calling test goes on.
    ASSERT_GE(fd, 0);
    // Extending a file by ftruncate writes no data blocks on file systems with sparse files, which
    // is what lets tests use inputs of 1 to 4 GiB.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  // Tells whether the name itself is present, whatever kind of entry it is.
  bool Exists(const std::string& name) {
    struct stat status {};
    // lstat does not follow a symbolic link, so a dangling link left behind would count as
    // existing, where stat would report it absent.
    return ::lstat(dir.File(name).c_str(), &status) == 0;
  }

  // Lists the names in the directory including hidden ones, apart from the two entries that stand
  // for the directory itself and its parent. Tests compare the whole list to show that no staging
  // directory or partial output was left, and InterruptedCreateLeavesNothingBehind looks for the
  // staging directory by its leading dot.
  std::vector<std::string> DirectoryEntries() {
    std::vector<std::string> names;
    DIR* directory = ::opendir(dir.Path().c_str());
    // An unreadable directory gives an empty list, which then fails the comparison in a test that
    // expects names.
    if (directory == nullptr) return names;
    while (const dirent* entry = ::readdir(directory)) {
      // The name is copied at once because the next readdir on the same stream may overwrite the
      // entry.
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
    // readdir gives entries in no fixed order, so the list is sorted by byte value; expected lists
    // in the tests have to be written in that order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Five inner files as the device expects them, one of them empty and one
  // longer than the reader's 1,024-byte buffer.
  std::vector<std::string> DevicePayloads() {
    std::string kernel;
    // Since 7 is odd, i * 7 modulo 256 runs through all 256 byte values before it repeats, so the
    // 2,500 bytes include NUL, line ends and bytes above 127. A reader or writer that treated the
    // payload as text would show up.
    for (int i = 0; i < 2500; ++i) kernel += static_cast<char>(i * 7);
    // The order is the order of positions: the script at 2 is the validator, then come the kernel
    // at 3 and the database at 4. The sizes are 9, 0, 17, 2500 and 14 bytes, 2540 in all, and
    // several tests below depend on these numbers.
    return {"manifest\n", "", "#!/bin/sh\nexit 0\n", kernel, "filesystem db\n"};
  }

  // Writes payload i to the file "in" followed by i and returns the names in the same order, so
  // that the index of a payload is also its position in a package created from them.
  std::vector<std::string> WritePayloads(const std::vector<std::string>& payloads) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      names.push_back(Write("in" + std::to_string(i), payloads[i]));
    }
    return names;
  }

  // Builds "create [options] OUTPUT FILE...". OUTPUT goes before the inputs because the tool takes
  // the first plain argument as the file to write. Device checks stay in force here, so a package
  // of fewer than five inner files is refused with status 1.
  ProgramOutput Create(const std::string& output, const std::vector<std::string>& inputs,
                       const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = {"create"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(output);
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    return Run(arguments);
  }

  // A package the device need not be able to install (fewer than 5 inner
  // files, say): the device checks are warnings then.
  ProgramOutput CreateAny(const std::string& output, const std::vector<std::string>& inputs,
                          std::vector<std::string> options = {}) {
    // The options are taken by value because the extra one is inserted into them; the caller's
    // list stays as it was, which matters where a list such as signing is used again afterwards.
    options.insert(options.begin(), "--allow-uninstallable");
    return Create(output, inputs, options);
  }

  // Declared last but used by the helpers above, which is fine because member functions see the
  // whole class. Its lifetime is that of the fixture, so the files remain until the test has
  // finished.
  qv::testsupport::ScopedTempDir dir;
};

// Computes the digest with OpenSSL in the test itself, so the value the tool prints is compared
// with one the tool had no part in.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    // High half first, then the low half: a byte 0xbe gives index 11, 'b', and then index 14, 'e'.
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// Lowercase hexadecimal MD5, the form in which the tool shows the digest and payloadMd5 fields.
std::string Md5Hex(const std::string& bytes) {
  return qv::testsupport::DigestHex(qv::testsupport::ReferenceMd5(bytes));
}

// Shows the bytes themselves, without hashing them. It gives the expected value of the fields
// whose names end in Hex, padding included, which is why callers append the NUL bytes up to the
// width of the field.
std::string HexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    // The cast comes before the shift because char may be signed. As a signed char, 0xc3 is -61,
    // and -61 >> 4 is -4, an index before the start of kDigits; as an unsigned one it gives 12,
    // 'c'.
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

// A command line and the one error line it must give.
struct CommandLineCase {
  std::vector<std::string> arguments;
  std::string line;
};

// Every error is one line on stderr with the tool's prefix, and nothing on stdout.
void ExpectOneErrorLine(const ProgramOutput& result, int exitStatus, const std::string& line) {
  // In these tests status 1 stands for a failure with a file or package and status 2 for a command
  // line that cannot be accepted. Standard error is streamed into the message because it usually
  // tells why the status differs.
  EXPECT_EQ(result.exitStatus, exitStatus) << result.standardError;
  EXPECT_EQ(result.standardOutput, "");
  // Comparing the whole stream, instead of searching it, also rules out a second message or a
  // progress line.
  EXPECT_EQ(result.standardError, "upgrade-package: " + line + "\n");
}

TEST_F(UpgradePackageTest, CreateWithoutOptionsMatchesTheFormatBuiltIndependently) {
  const auto payloads = DevicePayloads();
  const ProgramOutput result = Create("out.pkg", WritePayloads(payloads));
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  // Each header takes 128 bytes, one outer and one for each inner file: 6 * 128 = 768, and with
  // 2540 bytes of payload that makes 3308.
  EXPECT_EQ(result.standardOutput, "Wrote out.pkg: 5 inner files, 3308 bytes\n");
  EXPECT_EQ(result.standardError, "");
  // The expected bytes come from the test support's own builder, so a mistake in the tool's writer
  // is not hidden by reading the result back with the tool's own reader.
  EXPECT_EQ(Read("out.pkg"), qv::testsupport::BuildPackageBytes(payloads));
  EXPECT_EQ(DirectoryEntries(),
            (std::vector<std::string>{"in0", "in1", "in2", "in3", "in4", "out.pkg"}));
}

// Payloads of several of the tool's 64 KiB pieces and a part: the bytes are
// those of the independent builder, and signed ones those the tool wrote
// when it read and wrote in the device's 1,024-byte pieces (the signature
// is Ed25519's, the same for the same key and message).
TEST_F(UpgradePackageTest, LargePayloadsGiveTheSameBytesAsBefore) {
  // Not periodic in a piece or a kilobyte, so that a piece out of place shows.
  const auto pattern = [](std::size_t size, unsigned seed) {
    // Each byte depends on its index and on the seed. The term i * 131 alone would repeat every
    // 256 bytes; i / 251 shifts it by one every 251 bytes. Bytes 65536 apart therefore differ by 5
    // or 6 modulo 256 (65536 / 251 is 261 with a remainder, and 261 - 256 = 5), and bytes 1024
    // apart by 4 or 5, so swapped or repeated pieces change the result.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xff);
    }
    return bytes;
  };
  // 2 * 65536 + 77 is two whole pieces and a short one, and 200001 is three whole pieces and 3393
  // bytes. The payloads between them are tiny, so the large ones start at offsets that are not
  // multiples of a piece. Different seeds keep the two large payloads apart.
  const std::vector<std::string> payloads = {"manifest\n", pattern(2 * 65536 + 77, 1),
                                             "#!/bin/sh\nexit 0\n", pattern(200001, 2),
                                             "filesystem db\n"};
  const auto inputs = WritePayloads(payloads);
  ASSERT_EQ(CreateAny("plain.pkg", inputs).exitStatus, 0);
  EXPECT_EQ(Read("plain.pkg"), qv::testsupport::BuildPackageBytes(payloads));
  // A fixed digest beside the comparison with the builder also catches a change made to the tool
  // and the builder together.
  EXPECT_EQ(Sha256Hex(Read("plain.pkg")),
            "c4f5ca213dd0dbbc36ae52104522c235a5d0da48460acdee63cc3201297f3345");

  std::string key;
  // TEST_KEYS is a string literal, joined with the file name by the compiler. The key is fixed
  // because the signed bytes, and so the digest below, depend on it; a newly generated key would
  // give another signature each time.
  ASSERT_TRUE(ReadFileBytes(TEST_KEYS "/trusted-a.pem", key));
  Write("key.pem", key);
  // The mode is set on a copy in the temporary directory, so the key file in the test data keeps
  // the permissions it has.
  ASSERT_EQ(::chmod(dir.File("key.pem").c_str(), 0600), 0);
  // The same list goes to create and to sign below. The two packages can be byte for byte equal
  // only if key, security version and device class are the same in both.
  const std::vector<std::string> signing = {"--key", "key.pem",        "--security-version",
                                            "3",     "--device-class", "acme-gw200"};
  const ProgramOutput created = CreateAny("signed.pkg", inputs, signing);
  ASSERT_EQ(created.exitStatus, 0) << created.standardError;
  const std::string expected = "63d71a180b02371a9da8805c958b32c57863cb25b420515975d404c43115320d";
  EXPECT_EQ(Sha256Hex(Read("signed.pkg")), expected);
  // sign, which copies the package beside itself, gives the same bytes.
  std::vector<std::string> sign = {"sign"};
  // The options come before the package name, as in Create.
  sign.insert(sign.end(), signing.begin(), signing.end());
  sign.push_back("plain.pkg");
  ASSERT_EQ(Run(sign).exitStatus, 0);
  // plain.pkg has been signed in place, so its digest must no longer be the one checked above but
  // that of the package which create signed while writing it.
  EXPECT_EQ(Sha256Hex(Read("plain.pkg")), expected);
  // Equal digests show only that the two ways of signing agree. Verifying with the public key and
  // the device class shows that the signature is also accepted.
  const ProgramOutput verified = Run({"verify", "--public-key", TEST_KEYS "/trusted-a.pub",
                                      "--device-class", "acme-gw200", "signed.pkg"});
  EXPECT_EQ(verified.exitStatus, 0) << verified.standardError;
}

// Sets header fields through create, then follows them through verify, info --json and extract.
// Offsets, sizes and digests are recomputed from the file's bytes, so info is checked against the
// package and not merely against itself.
TEST_F(UpgradePackageTest, RoundTripKeepsEveryFieldAndPayload) {
  const auto payloads = DevicePayloads();
  const auto inputs = WritePayloads(payloads);
  // The list mixes the accepted forms: decimal and hexadecimal numbers, a value joined by "=" as
  // in --text-d=d, and --inner-text-a twice for two positions, which is allowed although an outer
  // option given twice is refused. --text-a with 32 bytes and --text-c with 8 fill their fields to
  // the last byte, so no NUL ends them and a reader must stop at the width.
  const std::vector<std::string> options = {"--short-number",
                                            "0xBEEF",
                                            "--text-a",
                                            std::string(32, 'A'),
                                            "--text-b",
                                            "board-7",
                                            "--text-c",
                                            "12345678",
                                            "--number-a",
                                            "4294967295",
                                            "--text-d=d",
                                            "--text-e",
                                            "e e",
                                            "--number-b",
                                            "0x01020304",
                                            "--inner-number-a",
                                            "2=7",
                                            "--inner-number-b",
                                            "4=0xffffffff",
                                            "--inner-text-a",
                                            "2=validator",
                                            "--inner-text-a",
                                            "0=\xc3\xa9t\xe9"};
  ASSERT_EQ(Create("a.pkg", inputs, options).exitStatus, 0);
  ASSERT_EQ(Create("b.pkg", inputs, options).exitStatus, 0);
  // Equal results from two runs show that nothing such as the time, a random number or the
  // output's name goes into the package.
  EXPECT_EQ(Read("a.pkg"), Read("b.pkg")) << "the same inputs must give the same bytes";

  const ProgramOutput verified = Run({"verify", "a.pkg"});
  EXPECT_EQ(verified.exitStatus, 0);
  EXPECT_EQ(verified.standardOutput,
            "a.pkg: valid, 5 inner files, 3308 bytes; no signature block\n");

  const ProgramOutput info = Run({"info", "--json", "a.pkg"});
  ASSERT_EQ(info.exitStatus, 0) << info.standardError;
  const auto json = nlohmann::json::parse(info.standardOutput);
  EXPECT_EQ(json["package"], "a.pkg");
  EXPECT_EQ(json["valid"], true);
  EXPECT_TRUE(json["error"].is_null());
  EXPECT_EQ(json["length"], 3308);
  EXPECT_EQ(json["trailingBytes"], 0);
  EXPECT_TRUE(json["signature"].is_null());
  EXPECT_EQ(json["shortNumber"], 0xBEEF);
  EXPECT_EQ(json["textA"], std::string(32, 'A'));
  EXPECT_EQ(json["textB"], "board-7");
  // The field is 16 bytes wide, so the 7 bytes of text are followed by 9 NULs, which the Hex form
  // shows and textB leaves out.
  EXPECT_EQ(json["textBHex"], HexOf("board-7" + std::string(9, '\0')));
  EXPECT_EQ(json["textC"], "12345678");
  EXPECT_EQ(json["textCHex"], HexOf("12345678"));
  EXPECT_EQ(json["numberA"], 4294967295u);
  EXPECT_EQ(json["textD"], "d");
  EXPECT_EQ(json["textE"], "e e");
  // "e e" is 65 20 65, and five NUL bytes fill the field of 8.
  EXPECT_EQ(json["textEHex"], "6520650000000000");
  EXPECT_EQ(json["numberB"], 0x01020304);
  // The sum of the payloads without their headers, 9 + 0 + 17 + 2500 + 14, in contrast to length
  // above, which counts the whole file.
  EXPECT_EQ(json["fileSize"], 2540);
  const std::string package = Read("a.pkg");
  // The outer digest covers the first 112 bytes of the 128-byte header. The last 16 hold the
  // digest itself and cannot be part of what it covers.
  EXPECT_EQ(json["digest"],
            qv::testsupport::DigestHex(qv::testsupport::ReferenceMd5(package.substr(0, 112))));

  const auto& inner = json["innerFiles"];
  ASSERT_EQ(inner.size(), 5u);
  // The first payload starts after two headers, at 256. Each further one starts after the payload
  // before it and another 128-byte header: 256 + 9 + 128 = 393, 393 + 0 + 128 = 521, 521 + 17 +
  // 128 = 666, 666 + 2500 + 128 = 3294.
  const uint64_t offsets[] = {256, 393, 521, 666, 3294};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE("inner file " + std::to_string(i));
    EXPECT_EQ(inner[i]["position"], i);
    EXPECT_EQ(inner[i]["offset"], offsets[i]);
    EXPECT_EQ(inner[i]["size"], payloads[i].size());
    // Cuts the payload out of the package at the offset info gave, so a wrong offset fails even if
    // it were wrong in the same way in the reader and the writer.
    EXPECT_EQ(package.substr(inner[i]["offset"].get<std::size_t>(), payloads[i].size()),
              payloads[i]);
    // The offset is that of the payload; the inner file's header lies in the 128 bytes right
    // before it.
    const auto headerStart = inner[i]["offset"].get<std::size_t>() - 128;
    // An inner digest runs over the first 112 bytes of its header and then the payload, skipping
    // the 16 bytes of the digest between them. payloadMd5 below covers the payload alone, so the
    // two values differ even for an empty payload.
    EXPECT_EQ(inner[i]["digest"], Md5Hex(package.substr(headerStart, 112) + payloads[i]));
    EXPECT_EQ(inner[i]["payloadMd5"], Md5Hex(payloads[i]));
    EXPECT_EQ(inner[i]["payloadSha256"], Sha256Hex(payloads[i]));

    const std::string destination = "out" + std::to_string(i);
    const ProgramOutput extracted = Run({"extract", "a.pkg", std::to_string(i), destination});
    ASSERT_EQ(extracted.exitStatus, 0) << extracted.standardError;
    EXPECT_EQ(extracted.standardOutput, "Extracted inner file " + std::to_string(i) + " (" +
                                            std::to_string(payloads[i].size()) + " bytes) to " +
                                            destination + "\n");
    EXPECT_EQ(Read(destination), payloads[i]);
  }
  // Only positions 2 and 4 were given numbers, so these lines also show that POS=VALUE reaches the
  // inner file it names.
  EXPECT_EQ(inner[2]["numberA"], 7);
  EXPECT_EQ(inner[4]["numberB"], 4294967295u);
  EXPECT_EQ(inner[2]["textA"], "validator");
  EXPECT_EQ(inner[2]["textAHex"], HexOf("validator" + std::string(23, '\0')));
  // UTF-8 stays as it is, other bytes show as U+FFFD; the hex has them exactly.
  EXPECT_EQ(inner[0]["textA"], "\u00e9t\ufffd");
  // The four bytes c3 a9 74 e9 and 28 NULs, which are 56 zeros, make up the 32-byte field.
  EXPECT_EQ(inner[0]["textAHex"], "c3a974e9" + std::string(56, '0'));
}

// Compares the whole text output with one package of two inner files. Most fields keep their
// default so that the empty form is covered too, and an empty payload at position 0 is allowed
// because a non-empty one follows it.
TEST_F(UpgradePackageTest, InfoShowsEveryFieldForPeople) {
  ASSERT_EQ(CreateAny("p.pkg", WritePayloads({"", "abc"}),
                      {"--text-a", "v1.0", "--short-number", "258", "--text-e", "q\"\\",
                       "--inner-text-a", "0=empty", "--number-b", "0x10"})
                .exitStatus,
            0);
  const ProgramOutput info = Run({"info", "p.pkg"});
  ASSERT_EQ(info.exitStatus, 0) << info.standardError;
  const std::string package = Read("p.pkg");
  // The MD5 of the given bytes as hexadecimal digits. Despite its name it does something other
  // than HexOf above, which shows the bytes themselves.
  const auto hexOf = [](const std::string& bytes) {
    return qv::testsupport::DigestHex(qv::testsupport::ReferenceMd5(bytes));
  };
  EXPECT_EQ(info.standardOutput,
            "Package p.pkg\n"
            "Outer header (128 bytes at offset 0)\n"
            "  shortNumber    258 (0x0102)\n"
            "  textA          \"v1.0\" +28 NUL\n"
            "  textB          \"\" +16 NUL\n"
            "  textC          \"\" +8 NUL\n"
            "  numberA        0 (0x00000000)\n"
            "  textD          \"\" +8 NUL\n"
            "  textE          \"q\\\"\\\\\" +5 NUL\n"
            "  numberB        16 (0x00000010)\n"
            "  fileSize       3 bytes (0.0 KiB, 0.00 MiB), the sum of the payload sizes\n"
            "  digest         " +
                hexOf(package.substr(0, 112)) +
                "\n"
                "Inner file 0: payload of 0 bytes at offset 256\n"
                "  numberA        0 (0x00000000)\n"
                "  numberB        0 (0x00000000)\n"
                "  fileSize       0 bytes (0.0 KiB, 0.00 MiB)\n"
                "  textA          \"empty\" +27 NUL\n"
                "  digest         " +
                hexOf(package.substr(128, 112)) +
                " (header and payload)\n"
                "  payloadMd5     " +
                Md5Hex("") + "\n" + "  payloadSha256  " + Sha256Hex("") +
                "\n"
                "Inner file 1: payload of 3 bytes at offset 384\n"
                "  numberA        0 (0x00000000)\n"
                "  numberB        0 (0x00000000)\n"
                "  fileSize       3 bytes (0.0 KiB, 0.00 MiB)\n"
                "  textA          \"\" +32 NUL\n"
                "  digest         " +
                hexOf(package.substr(256, 112) + "abc") +
                " (header and payload)\n"
                "  payloadMd5     " +
                Md5Hex("abc") + "\n" + "  payloadSha256  " + Sha256Hex("abc") +
                "\n"
                "Verified: 2 inner files, 387 bytes (0.4 KiB, 0.00 MiB)\n");
  EXPECT_EQ(info.standardError, "");
}

// The package has a single inner file, so --format-only is needed for verify to pass without a
// word about what the device needs. info makes no such check and needs no option.
TEST_F(UpgradePackageTest, ReaderProgressOnlyWithVerboseAndThenOnStandardError) {
  Write("p.pkg", qv::testsupport::BuildPackageBytes({"abc"}));
  const ProgramOutput quiet = Run({"verify", "--format-only", "p.pkg"});
  EXPECT_EQ(quiet.standardOutput, "p.pkg: valid, 1 inner file, 259 bytes; no signature block\n");
  EXPECT_EQ(quiet.standardError, "");

  const ProgramOutput verbose = Run({"info", "--json", "--verbose", "p.pkg"});
  EXPECT_EQ(verbose.exitStatus, 0);
  // Standard output must stay a single JSON document under --verbose, which is why the reader's
  // progress has to go to standard error.
  EXPECT_NO_THROW(nlohmann::json::parse(verbose.standardOutput));
  // The numbers are the payload sum, 3, the position after the outer and the first inner header,
  // 128 + 128 = 256, and the size of the payload to come, 3.
  EXPECT_EQ(verbose.standardError,
            "Upgrade file size3\nRead 128 bytes: Total 256\nBytes to read 3\n");
}

// Damages one thing at a time in a good package. Where a later check is the target, the digest
// covering the changed bytes is computed again, since otherwise the digest check would fail first.
// Every case must give the same reason in verify and info, and extract must write nothing.
TEST_F(UpgradePackageTest, VerifyRejectsDamagedPackagesWithTheDevicesReason) {
  using qv::testsupport::FixInnerDigest;
  using qv::testsupport::FixOuterDigest;
  using qv::testsupport::IncrementByte;
  using qv::testsupport::PutBigEndian32;
  // The sizes are 10, 0 and 1, so the whole package is 4 * 128 + 11 = 523 bytes. The empty payload
  // in the middle puts the header of inner file 2 at 394, right after the header of inner file 1.
  const std::string good = qv::testsupport::BuildPackageBytes({"0123456789", "", "x"});
  // Inner headers at 128, 266 and 394; payloads at 256, 394 and 522.
  struct Case {
    // Shown in the trace of a failing case, because the reasons are long and some of them differ
    // in a number alone.
    const char* name;
    std::string bytes;
    std::string reason;
  };
  std::vector<Case> cases;
  {
    std::string b = good;
    IncrementByte(b, 100);  // a reserved byte of the outer header
    cases.push_back({"outer digest", b,
                     "Unable to parse header (Header MD5 check failed): the outer header's digest "
                     "does not match its first 112 bytes"});
  }
  {
    std::string b = good;
    IncrementByte(b, 0);
    // With the digest right again, the changed first byte can be found only by comparing the
    // identity bytes, which is the check this case is for.
    FixOuterDigest(b);
    cases.push_back({"outer identity", b,
                     "Unable to parse header (Header identity failed): the file is not an upgrade "
                     "package (one begins with the bytes 55 de ad be ef 55)"});
  }
  {
    std::string b = good;
    // Byte 260 is the fifth of the payload at 256 to 265, so the outer header and its digest are
    // untouched and the failure belongs to inner file 0.
    IncrementByte(b, 260);  // payload of inner file 0
    cases.push_back({"payload byte", b,
                     "Header MD5 check failed (inner file 0): the MD5 digest over inner file 0's "
                     "header and payload does not match the one its header holds"});
  }
  {
    std::string b = good;
    // The inner digest covers its header as well as the payload. Inner file 1 is empty, so this
    // case depends on the header part alone.
    IncrementByte(b, 266 + 50);  // reserved byte of inner header 1
    cases.push_back({"inner header byte", b,
                     "Header MD5 check failed (inner file 1): the MD5 digest over inner file 1's "
                     "header and payload does not match the one its header holds"});
  }
  {
    std::string b = good;
    // Byte 394 is the first identity byte of inner file 2. Its digest is then recomputed, so the
    // identity is the sole thing left to reject.
    IncrementByte(b, 394);
    ASSERT_TRUE(FixInnerDigest(b, 2));
    cases.push_back({"inner identity", b,
                     "Unable to parse inner header (inner file 2): the bytes at offset 394 do not "
                     "begin with an inner header's f1 e2 d3 c4"});
  }
  // The payload needs 256 + 10 = 266 bytes of file, and the cut leaves 260.
  cases.push_back({"cut in a payload", good.substr(0, 260),
                   "Unable to read bytes (inner file 0): the file ends at byte 260, and inner "
                   "file 0's payload of 10 bytes needs bytes 256 to 266"});
  // Inner file 1's header would run from 266 to 266 + 128 = 394. The reason also gives both sums,
  // 10 read so far against 11 announced, because that difference is why the reader looked for
  // another header.
  cases.push_back(
      {"cut in an inner header", good.substr(0, 300),
       "Unable to read inner file header (inner file 1; the payloads before it add up to 10 "
       "bytes, the outer fileSize is 11): the file ends at byte 300, and inner file 1's header "
       "needs bytes 266 to 394"});
  cases.push_back({"shorter than a header", good.substr(0, 100),
                   "Unable to read header bytes: the file is 100 bytes, shorter than the 128-byte "
                   "outer header"});
  {
    std::string b = good;
    // Offset 88 is the outer fileSize, raised from 11 to 12. After three inner files 11 bytes have
    // been counted, one short, so the reader goes on to look for a fourth header at 523, which is
    // where the file ends.
    PutBigEndian32(b, 88, 12);  // outer fileSize one more than the payloads
    FixOuterDigest(b);
    cases.push_back({"outer fileSize too large", b,
                     "Unable to read inner file header (inner file 3; the payloads before it add "
                     "up to 11 bytes, the outer fileSize is 12): the file ends at byte 523, and "
                     "inner file 3's header needs bytes 523 to 651"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("bad.pkg", c.bytes);
    // Three inner files are also too few for the device, but one line is expected: a package that
    // fails the format gives the format's reason and nothing about the device checks.
    ExpectOneErrorLine(Run({"verify", "bad.pkg"}), 1, "bad.pkg: " + c.reason);
    const ProgramOutput info = Run({"info", "--json", "bad.pkg"});
    EXPECT_EQ(info.exitStatus, 1);
    const auto json = nlohmann::json::parse(info.standardOutput);
    EXPECT_EQ(json["valid"], false);
    EXPECT_EQ(json["error"], c.reason);
    // Position 0 is asked for even where the damage lies in inner file 2. The whole package has to
    // be accepted before a payload is kept, so an intact payload from a damaged package is not
    // written either.
    EXPECT_EQ(Run({"extract", "bad.pkg", "0", "out"}).exitStatus, 1);
    EXPECT_FALSE(Exists("out"));
  }
  ExpectOneErrorLine(Run({"verify", "missing.pkg"}), 1,
                     "Couldn't open file missing.pkg: error: No such file or directory");
}

// Checks how much info still shows when the reader stops partway: the parts accepted before the
// failure, then the reason as the last line and on standard error.
TEST_F(UpgradePackageTest, InfoOnADamagedPackageShowsWhatWasAccepted) {
  std::string bytes = qv::testsupport::BuildPackageBytes({"0123456789", "", "x"});
  qv::testsupport::IncrementByte(bytes, 266 + 50);  // inner file 1 fails its digest
  Write("bad.pkg", bytes);
  const ProgramOutput info = Run({"info", "bad.pkg"});
  EXPECT_EQ(info.exitStatus, 1);
  const std::string failure =
      "Header MD5 check failed (inner file 1): the MD5 digest over inner file 1's header and "
      "payload does not match the one its header holds";
  EXPECT_EQ(info.standardError, "upgrade-package: bad.pkg: " + failure + "\n");
  // Looked up as a whole line, since the lines around it contain digests and other fields this
  // test does not check.
  const auto lines = Lines(info.standardOutput);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "Inner file 0: payload of 10 bytes at offset 256"),
      lines.end());
  // The search is for a capital "Inner file 1", which begins the section of an inner file. The
  // reason on the last line says "(inner file 1)" in lower case and does not match.
  EXPECT_EQ(info.standardOutput.find("Inner file 1"), std::string::npos);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "NOT VALID: " + failure);

  // Only the digest of the outer header is wrong: its fields are still shown.
  std::string outerBad = qv::testsupport::BuildPackageBytes({"x"});
  // The identity takes bytes 0 to 5 and shortNumber the next two, high byte first. Raising byte 7
  // therefore turns shortNumber from 0 into 1 and breaks the digest, while the identity stays
  // right.
  qv::testsupport::IncrementByte(outerBad, 7);
  Write("outer.pkg", outerBad);
  const ProgramOutput outer = Run({"info", "--json", "outer.pkg"});
  EXPECT_EQ(outer.exitStatus, 1);
  const auto json = nlohmann::json::parse(outer.standardOutput);
  EXPECT_EQ(json["headerDigestValid"], false);
  EXPECT_EQ(json["shortNumber"], 1);
  // The list is present but empty: inner files are not read once the outer header has failed.
  EXPECT_EQ(json["innerFiles"].size(), 0u);
}

// Accepted, but never without a word: a signing device refuses such bytes.
TEST_F(UpgradePackageTest, BytesAfterThePackageAreReportedButAccepted) {
  // The package proper is 128 + 128 + 3 = 259 bytes, and "trailing" adds 8, so the length in the
  // output stays 259 and the rest is counted separately.
  Write("p.pkg", qv::testsupport::BuildPackageBytes({"abc"}) + "trailing");
  const std::string text =
      "p.pkg: 8 bytes after the package are not a signature block: a signing device refuses the "
      "package (Malformed signature block)";
  // The JSON form carries the text alone, as the value in "warnings"; on standard error the tool's
  // prefix and "warning: " come before it.
  const std::string warning = "upgrade-package: warning: " + text + "\n";
  const ProgramOutput verified = Run({"verify", "--format-only", "p.pkg"});
  EXPECT_EQ(verified.exitStatus, 0);
  EXPECT_EQ(verified.standardOutput, "p.pkg: valid, 1 inner file, 259 bytes; no signature block\n");
  EXPECT_EQ(verified.standardError, warning);
  // Without --format-only this package also fails the check for five inner files. That belongs in
  // "reasons", so "warnings" must hold this one text and no more.
  const auto json = nlohmann::json::parse(Run({"verify", "--json", "p.pkg"}).standardOutput);
  EXPECT_EQ(json["warnings"], nlohmann::json::array({text})) << json["warnings"];
  // --device-class alone gives the reason --public-key gives.
  const ProgramOutput classed =
      Run({"verify", "--format-only", "--device-class", "acme-gw200", "p.pkg"});
  EXPECT_EQ(classed.exitStatus, 1);
  // Asking for a device class makes a signature necessary, so the same bytes now lead to a
  // failure. The warning is still printed, before the error.
  EXPECT_EQ(classed.standardError, warning + "upgrade-package: p.pkg: Malformed signature block\n");
  const ProgramOutput info = Run({"info", "p.pkg"});
  EXPECT_EQ(info.exitStatus, 0);
  EXPECT_NE(info.standardOutput.find(
                "Verified: 1 inner file, 259 bytes (0.3 KiB, 0.00 MiB) (followed by 8 bytes that "
                "are not a signature block: a default device ignores them, a signing device "
                "refuses the package)"),
            std::string::npos)
      << info.standardOutput;
  EXPECT_EQ(nlohmann::json::parse(Run({"info", "--json", "p.pkg"}).standardOutput)["trailingBytes"],
            8);
}

// For each text option, tries a value of exactly the width of its field and one a byte longer. A
// silently shortened text would go unnoticed until someone read it on the device.
TEST_F(UpgradePackageTest, TextLongerThanItsFieldIsRefusedNotCut) {
  Write("in", "payload");
  struct Case {
    const char* option;
    std::size_t width;
    // The position and "=" are not part of the text. For --inner-text-a the argument is 2 bytes
    // longer than the text, and the message must still say 33 bytes, not 35.
    const char* prefix;  // for the per-inner-file option
  };
  const Case cases[] = {{"--text-a", 32, ""}, {"--text-b", 16, ""}, {"--text-c", 8, ""},
                        {"--text-d", 8, ""},  {"--text-e", 8, ""},  {"--inner-text-a", 32, "0="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string fits = c.prefix + std::string(c.width, 'x');
    // --force is needed from the second round on, when ok.pkg exists. It has no effect on the
    // first, so one call serves all rounds.
    ASSERT_EQ(CreateAny("ok.pkg", {"in"}, {"--force", c.option, fits}).exitStatus, 0);
    const std::string tooLong = c.prefix + std::string(c.width + 1, 'x');
    // One input is too few for the device, yet Create without --allow-uninstallable is used: the
    // command line is judged first, so the status is 2 and the device checks are not reached.
    ExpectOneErrorLine(Create("long.pkg", {"in"}, {c.option, tooLong}), 2,
                       "create: "s + c.option + ": text of " + std::to_string(c.width + 1) +
                           " bytes does not fit its field of " + std::to_string(c.width) +
                           " bytes (see upgrade-package create --help)");
    EXPECT_FALSE(Exists("long.pkg"));
  }
}

// Each command line has one mistake, and otherwise names files that exist, so that the message
// cannot come from a failed open. Status 2 sets these mistakes apart from the status 1 of a file
// or package that is refused.
TEST_F(UpgradePackageTest, UsageErrorsExitWithTwoAndWriteNothing) {
  Write("in", "payload");
  Write("p.pkg", qv::testsupport::BuildPackageBytes({"abc"}));
  // Limits are tried one past the end: 65536 for a 16-bit number and 0x100000000, which is 2^32,
  // for a 32-bit one. "-1" after --number-b must be taken as that option's value, not as an
  // unknown option. Position 1 with one input fails because positions count from 0. Empty names
  // are refused as such instead of being passed on to the file system.
  const CommandLineCase cases[] = {
      {{}, "missing COMMAND (see upgrade-package --help)"},
      {{"frobnicate"}, "unknown command frobnicate (see upgrade-package --help)"},
      {{"--frobnicate"}, "unknown option --frobnicate (see upgrade-package --help)"},
      {{"create"},
       "create: missing OUTPUT and FILE (or --validator, --kernel and --database) (see "
       "upgrade-package create --help)"},
      {{"create", "out.pkg"},
       "create: missing FILE: a package holds at least one inner file (see upgrade-package create "
       "--help)"},
      {{"create", "--bogus", "out.pkg", "in"},
       "create: unknown option --bogus (see upgrade-package create --help)"},
      {{"create", "--short-number", "65536", "out.pkg", "in"},
       "create: --short-number: \"65536\" is out of range (at most 65535) (see upgrade-package "
       "create --help)"},
      {{"create", "--number-a", "0x100000000", "out.pkg", "in"},
       "create: --number-a: \"0x100000000\" is out of range (at most 4294967295) (see "
       "upgrade-package create --help)"},
      {{"create", "--number-b", "-1", "out.pkg", "in"},
       "create: --number-b: \"-1\" is not a number (see upgrade-package create --help)"},
      {{"create", "--inner-number-a", "1=5", "out.pkg", "in"},
       "create: --inner-number-a: no inner file at position 1 (1 given, counted from 0) (see "
       "upgrade-package create --help)"},
      {{"create", "--inner-text-a", "validator", "out.pkg", "in"},
       "create: --inner-text-a: expected POS=VALUE, got \"validator\" (see upgrade-package create "
       "--help)"},
      {{"create", "--text-a", "a", "--text-a", "b", "out.pkg", "in"},
       "create: --text-a given twice (see upgrade-package create --help)"},
      {{"create", "--text-a"},
       "create: option --text-a needs a value (see upgrade-package create --help)"},
      {{"info"}, "info: missing PACKAGE (see upgrade-package info --help)"},
      {{"verify"}, "verify: missing PACKAGE (see upgrade-package verify --help)"},
      {{"extract", "p.pkg", "0"},
       "extract: expected PACKAGE POSITION DEST (see upgrade-package extract --help)"},
      {{"extract", "p.pkg", "two", "out.pkg"},
       "extract: POSITION \"two\" is not a number (a number, or validator, kernel or database) "
       "(see upgrade-package extract --help)"},
      {{"create", "", "in"}, "create: OUTPUT is empty (see upgrade-package create --help)"},
      {{"extract", "p.pkg", "0", ""},
       "extract: DEST is empty (see upgrade-package extract --help)"},
      {{"extract", "p.pkg", "--all", ""},
       "extract: DIR is empty (see upgrade-package extract --help)"},
      {{"extract", "p.pkg", "0", "--all", "d"},
       "extract: expected PACKAGE --all DIR (see upgrade-package extract --help)"},
      {{"extract", "p.pkg", "--all"},
       "extract: option --all needs a value (see upgrade-package extract --help)"},
      {{"list"}, "list: missing PACKAGE (see upgrade-package list --help)"},
      {{"list", "p.pkg", "p.pkg"}, "list: expected one PACKAGE (see upgrade-package list --help)"},
      {{"verify", "--strict", "p.pkg"},
       "verify: unknown option --strict (see upgrade-package verify --help)"},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.line);
    ExpectOneErrorLine(Run(c.arguments), 2, c.line);
    // out.pkg is the output name in the create cases, so its absence shows that the command line
    // was rejected before anything was created.
    EXPECT_FALSE(Exists("out.pkg"));
  }
}

// Help goes to standard output with status 0, unlike usage errors. The last call gives --help
// after an output name and must still print help instead of reporting that FILE is lacking.
TEST_F(UpgradePackageTest, HelpForTheToolAndEachCommand) {
  const std::vector<std::vector<std::string>> calls = {{"--help"},
                                                       {"create", "--help"},
                                                       {"info", "--help"},
                                                       {"verify", "--help"},
                                                       {"extract", "--help"},
                                                       {"list", "--help"},
                                                       {"create", "out.pkg", "--help"}};
  for (const auto& arguments : calls) {
    SCOPED_TRACE(arguments.front() + " " + arguments.back());
    const ProgramOutput result = Run(arguments);
    EXPECT_EQ(result.exitStatus, 0);
    // rfind with start position 0 can match at the very beginning alone, so it returns 0 for a
    // text with this prefix and npos for another.
    EXPECT_EQ(result.standardOutput.rfind("Usage: upgrade-package", 0), 0u)
        << result.standardOutput;
    EXPECT_EQ(result.standardError, "");
  }
  EXPECT_FALSE(Exists("out.pkg"));
  const ProgramOutput version = Run({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.standardOutput.rfind("upgrade-package ", 0), 0u);
}

TEST_F(UpgradePackageTest, FailedCreateLeavesNoFileAndKeepsAnOldOne) {
  Write("in", "payload");
  ASSERT_TRUE(::mkdir(dir.File("adir").c_str(), 0755) == 0);
  // The first input is readable and the second is not, so the error comes after the tool has
  // accepted one file. Two inputs are also too few for the device, but an input that cannot be
  // opened is reported first and alone.
  ExpectOneErrorLine(Create("new.pkg", {"in", "missing"}), 1,
                     "Couldn't open input file missing: error: No such file or directory");
  ExpectOneErrorLine(Create("new.pkg", {"adir"}), 1, "input file adir is not a regular file");
  EXPECT_FALSE(Exists("new.pkg"));

  Write("old.pkg", "previous package");
  EXPECT_EQ(Create("old.pkg", {"in", "missing"}).exitStatus, 1);
  // The old content must survive a failed create whole; a tool that opened its output for writing
  // at the start would have emptied it.
  EXPECT_EQ(Read("old.pkg"), "previous package");
  ExpectOneErrorLine(Create("nodir/new.pkg", {"in"}), 1,
                     "cannot create nodir/new.pkg: directory nodir does not exist");
  // The list includes hidden names, so this also shows that no staging directory is left by any of
  // the failures above.
  EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{"adir", "in", "old.pkg"}));
}

// The device knows the end of a package by the payload sum reaching the outer fileSize, so empty
// inner files after that point are not read. create refuses to write what would be lost in this
// way.
TEST_F(UpgradePackageTest, EmptyInnerFilesTheDeviceWouldNeverReachAreRefused) {
  Write("full", "payload");
  Write("empty", "");
  // The sum is complete after position 2, so the empty file at position 3 is the unreachable one.
  // The empty file at position 1 is fine because more bytes follow it, and it is not named
  // although it is the same input.
  ExpectOneErrorLine(Create("out.pkg", {"full", "empty", "full", "empty"}), 1,
                     "input file empty (position 3) is empty and no non-empty file follows it: "
                     "the device ends the package at position 2 and would never see it");
  // With a sum of 0 the package ends after its first inner file, which is read in any case, so
  // position 0 is allowed and position 1 is not.
  ExpectOneErrorLine(Create("out.pkg", {"empty", "empty"}), 1,
                     "input file empty (position 1) is empty and no non-empty file follows it: "
                     "the device ends the package at position 0 and would never see it");
  EXPECT_FALSE(Exists("out.pkg"));
  // Empty files before a non-empty one, or a single empty file, are reachable.
  EXPECT_EQ(CreateAny("out.pkg", {"empty", "empty", "full"}).exitStatus, 0);
  EXPECT_EQ(Run({"info", "--json", "out.pkg"}).exitStatus, 0);
  EXPECT_EQ(CreateAny("one.pkg", {"empty"}).exitStatus, 0);
  // A single empty inner file leaves the two headers alone: 128 + 128 = 256 bytes.
  EXPECT_EQ(Run({"verify", "--format-only", "one.pkg"}).standardOutput,
            "one.pkg: valid, 1 inner file, 256 bytes; no signature block\n");
}

TEST_F(UpgradePackageTest, InputsBeyondTheFormatsSizesAreRefusedByName) {
  // Sparse files: the sizes are checked before anything is read.
  WriteSparse("huge", off_t{1} << 32);
  WriteSparse("half", off_t{1} << 31);
  ExpectOneErrorLine(Create("out.pkg", {"huge"}), 1,
                     "input file huge is too large for a package: 4294967296 bytes (an inner file "
                     "holds at most 4294967295)");
  // Each file alone would fit. Together they need 2 * 2^31 bytes and three headers of 128:
  // 4294967296 + 384 = 4294967680, so the limit is applied to the complete package and not just to
  // single files.
  ExpectOneErrorLine(Create("out.pkg", {"half", "half"}), 1,
                     "input file half takes the package to 4294967680 bytes, past the format's "
                     "limit of 4294967295");
  EXPECT_FALSE(Exists("out.pkg"));
}

TEST_F(UpgradePackageTest, InterruptedCreateLeavesNothingBehind) {
  // A large sparse input keeps the writer busy long enough to be interrupted.
  WriteSparse("big", off_t{1} << 30);
  const std::string previous = qv::testsupport::BuildPackageBytes({"previous package"});
  // The old file is a genuine package because --force replaces nothing else; with other content
  // the tool would refuse at once and there would be nothing to interrupt.
  Write("old.pkg", previous);

  // Run waits for the tool to finish, so this test starts it itself to have a process id to send
  // the signal to while it is still working.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves by _exit and not by returning or calling exit, which would run the test
    // program's exit handlers and flush its copied output buffers a second time.
    if (::chdir(dir.Path().c_str()) != 0) ::_exit(126);
    const int devNull = ::open("/dev/null", O_WRONLY);  // the device-check warning
    if (devNull < 0 || ::dup2(devNull, STDERR_FILENO) < 0) ::_exit(126);
    ::execl(UPGRADE_PACKAGE_PATH, UPGRADE_PACKAGE_PATH, "create", "--force",
            "--allow-uninstallable", "old.pkg", "big", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Interrupt once the tool has started writing: its staging directory exists.
  bool writing = false;
  // Polls for at most 2000 * 5 ms = 10 s. The loop ends as soon as a name beginning with a dot
  // appears, the sign that the tool has reached the stage where it has something to remove.
  for (int i = 0; i < 2000 && !writing; ++i) {
    for (const std::string& name : DirectoryEntries()) writing = writing || name[0] == '.';
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGINT);
  int status = 0;
  // The child is waited for before the result of the polling is asserted, so that it does not
  // remain as a zombie when the test fails at the next line.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(writing) << "the tool never started writing";
  // The tool must end by the signal itself and not by an ordinary exit status; this is how a shell
  // or script that started it learns of the interruption.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the create finished before it could be interrupted";
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  // The staging directory, seen by the polling above, must be gone again, and the output still the
  // old one.
  EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{"big", "old.pkg"}));
  EXPECT_EQ(Read("old.pkg"), previous);
}

TEST_F(UpgradePackageTest, ExtractRefusesUnsafeDestinationsAndLeavesNothingPartial) {
  Write("p.pkg", qv::testsupport::BuildPackageBytes({"abc", "defg"}));
  Write("target", "keep me");
  // The link points to a file with known content, so that following it would be seen in target.
  ASSERT_EQ(::symlink("target", dir.File("link").c_str()), 0);
  ExpectOneErrorLine(Run({"extract", "p.pkg", "1", "link"}), 1,
                     "link is a symbolic link; refusing to replace it");
  EXPECT_EQ(Read("target"), "keep me");

  ASSERT_EQ(::mkdir(dir.File("adir").c_str(), 0755), 0);
  ExpectOneErrorLine(Run({"extract", "p.pkg", "1", "adir"}), 1, "adir is a directory");
  ExpectOneErrorLine(Run({"extract", "p.pkg", "2", "out"}), 1,
                     "p.pkg: no inner file at position 2 (the package holds 2, counted from 0)");
  // The status alone is checked here; the exact line for a directory that does not exist is
  // compared in OutputsAreNeverClobbered.
  EXPECT_EQ(Run({"extract", "p.pkg", "1", "nodir/out"}).exitStatus, 1);

  // An existing destination is kept, or with --force replaced whole, with
  // the device's mode.
  Write("out", "a much longer previous file");
  ExpectOneErrorLine(Run({"extract", "p.pkg", "1", "out"}), 1,
                     "out already exists (--force replaces it)");
  EXPECT_EQ(Read("out"), "a much longer previous file");
  ASSERT_EQ(Run({"extract", "--force", "p.pkg", "1", "out"}).exitStatus, 0);
  // The new payload is much shorter than the old text. Overwriting in place without truncation
  // would leave the old end after "defg".
  EXPECT_EQ(Read("out"), "defg");
  struct stat status {};
  ASSERT_EQ(::stat(dir.File("out").c_str(), &status), 0);
  // umask can be read only by setting it, so it is set to 0 for a moment and the next line puts
  // the old value back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // 07777 removes the file type from st_mode. The expected mode depends on the user's umask: 022
  // leaves 0755, and 077 leaves 0700.
  EXPECT_EQ(status.st_mode & 07777, 0755 & ~mask);
  EXPECT_EQ(DirectoryEntries(),
            (std::vector<std::string>{"adir", "link", "out", "p.pkg", "target"}));
}

// Overwrites bytes that already exist, lowest first: 0x05000200 in 4 bytes becomes 00 02 00 05.
// The string must reach to offset + size, and size may be at most 4 because a 32-bit value cannot
// be shifted by 32 or more.
void PutLittle(std::string& bytes, std::size_t offset, uint32_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

// The 52-byte header of an ELF file: class, byte order, type, machine and
// flags (EABI version 5, soft float unless told).
std::string ElfHead(unsigned char elfClass, unsigned char byteOrder, unsigned type,
                    unsigned machine, uint32_t flags = 0x05000200) {
  // The literal is split because a hexadecimal escape takes as many digits as follow it, and the E
  // of ELF is one.
  std::string head =
      "\x7f"
      "ELF";
  head += static_cast<char>(elfClass);
  head += static_cast<char>(byteOrder);
  // Ten bytes complete the 16-byte identification (4 + 1 + 1 + 10), and the 36 zeros after it
  // bring the header to 52.
  head += std::string(10, '\x01');
  head += std::string(36, '\0');
  // Type, machine and flags are written low byte first whatever byteOrder says. A head made with
  // byteOrder 2 therefore differs in its sixth byte alone, and the tool has to judge the byte
  // order before it reads the other fields.
  PutLittle(head, 16, type, 2);
  PutLittle(head, 18, machine, 2);
  PutLittle(head, 36, flags, 4);
  // The result is 60 bytes long, 8 more than the header. Callers that lay out further tables cut
  // it back to 52 first, and the byte counts for the space warning use the full 60.
  return head + std::string(8, '\0');
}

// A 32-bit ARM executable with `flags` and, when `attributes` is not empty,
// a .ARM.attributes section whose file-scope "aeabi" attributes are those
// bytes (tag, value pairs), found through the section header table.
std::string ArmElf(uint32_t flags, const std::string& attributes) {
  std::string file = ElfHead(1, 1, 2, 40, flags).substr(0, 52);
  // The vendor name with its NUL (6 bytes), the tag 1 for file scope, four bytes for a length
  // filled in next, then the pairs.
  std::string subsection = std::string("aeabi\0", 6) + '\x01' + std::string(4, '\0') + attributes;
  // The length stands at 7, after the name and the tag, and counts the tag, its own four bytes and
  // the pairs: 5 + 11 = 16 for the ARMv5TE attributes.
  PutLittle(subsection, 7, static_cast<uint32_t>(5 + attributes.size()), 4);
  std::string section = "A" + std::string(4, '\0') + subsection;
  // The outer length counts its own four bytes and the subsection but not the leading "A": 4 + 22
  // = 26 in the same example.
  PutLittle(section, 1, static_cast<uint32_t>(4 + subsection.size()), 4);
  const std::size_t sectionOffset = file.size();
  file += section;
  // The outer remainder makes the padding 0 instead of 4 when the size is already a multiple of 4.
  file += std::string((4 - file.size() % 4) % 4, '\0');
  const std::size_t tableOffset = file.size();
  std::string table(80, '\0');  // the null section, then .ARM.attributes
  // Entry 1 starts at 40, the size of one section header. The fields set are its type, 0x70000003
  // for ARM attributes, its file offset and its size. The name is left 0 and there is no string
  // table, so the section can be found by type but not by name.
  PutLittle(table, 40 + 4, 0x70000003, 4);
  PutLittle(table, 40 + 16, static_cast<uint32_t>(sectionOffset), 4);
  PutLittle(table, 40 + 20, static_cast<uint32_t>(section.size()), 4);
  file += table;
  // These three header fields lead to the table: where it starts, the size of one entry (40) and
  // the number of entries (2).
  PutLittle(file, 32, static_cast<uint32_t>(tableOffset), 4);
  PutLittle(file, 46, 40, 2);
  PutLittle(file, 48, 2, 2);
  return file;
}

// The space warning is a warning everywhere: by default, with --strict and in
// verify too.
TEST_F(UpgradePackageTest, DeviceChecksFailCreateAndVerifyUnlessAllowed) {
  Write("m", "manifest");
  Write("script", "#!/bin/sh\nexit 0\n");
  Write("arm", ElfHead(1, 1, 2, 40));
  Write("pie", ElfHead(1, 1, 3, 40));
  Write("x86-64", ElfHead(2, 1, 2, 62));
  Write("x86", ElfHead(1, 1, 2, 3));
  Write("armbe", ElfHead(1, 2, 2, 40));
  Write("object", ElfHead(1, 1, 1, 40));
  Write("text", "echo no interpreter line\n");
  Write("empty", "");
  Write("k", "kernel");
  // 30M in all, but the validator's few bytes take a page of their own.
  WriteSparse("kernel-full", (30 << 20) - 8192);
  WriteSparse("db-page", 4096);
  // One byte more starts another page, so the three need 31457280 + 4096 = 31461376 bytes although
  // their plain sizes add up to less than 30 MiB.
  WriteSparse("kernel-over", (30 << 20) - 8191);  // one byte into another page
  // The interpreters the device's busybox provides, and others.
  Write("sh-arg", "#! /bin/sh -e\nexit 0\n");
  // No line end at all: the interpreter's name may also end with the file.
  Write("ash", "#!/bin/ash");
  Write("busybox", "#!/bin/busybox sh\n");
  Write("env-sh", "#!/usr/bin/env sh\n");
  Write("bash", "#!/bin/bash\n");
  Write("python", "#! /usr/bin/python3 -u\n");
  Write("env-python", "#!/usr/bin/env python3\n");
  Write("env-args", "#!/usr/bin/env sh -e\n");
  Write("crlf", "#!/bin/sh\r\nexit 0\r\n");
  Write("crlf-later", "#!/bin/sh\n# a comment\nexit 0\r\n");
  // A self-extracting installer: its script part ends at the first NUL.
  Write("installer", std::string("#!/bin/sh\nexit 0\n\0\r\n\x1f\x8b archive\r", 24));
  Write("bom", "\xEF\xBB\xBF#!/bin/sh\nexit 0\n");
  Write("no-interpreter", "#!\n");
  // ARM programs: EABI and float ABI from the flags, CPU and FPU from the attributes.
  const std::string armv5te = std::string(
                                  "\x05"
                                  "5TE\0",
                                  5) +
                              "\x06\x04\x08\x01\x09\x01";
  Write("armv5te", ArmElf(0x05000200, armv5te));
  Write("oabi", ArmElf(0, ""));
  Write("hard-flag", ArmElf(0x05000400, ""));
  // Tag 6 is the CPU architecture, with 10 for ARMv7, and tag 10 the FPU, with 3 for VFPv3. The
  // flags still say soft float, so these two problems can come from the attributes alone.
  Write("armv7-vfp", ArmElf(0x05000200, "\x06\x0a\x0a\x03"));
  Write("armhf", ArmElf(0x05000400, std::string("\x05"
                                                "7-A\0",
                                                5) +
                                        "\x06\x0a\x07\x41\x0a\x04\x1c\x01"));
  // The common end of several messages, kept in one place because those cases differ only in the
  // interpreter they name.
  const std::string interpreters =
      ", which the device does not provide: the device has /bin/sh, /bin/ash and /bin/busybox, "
      "and /usr/bin/env sh or ash";
  const std::string validator = "the validator (position 2) ";
  struct Case {
    std::vector<std::string> inputs;
    std::vector<std::string> problems;
    // Over what the device guarantees free on "/": a warning, never an error.
    uint64_t spaceWarningBytes = 0;
  };
  // Each case differs from an installable set mostly in position 2. The spaceWarningBytes are
  // plain sizes without rounding to pages: 17 + 31457280 - 8192 + 4096 = 31453201, above the
  // 26214400 guaranteed. The kernel-over case therefore gives both an error for the pages and a
  // warning for the space. Where a validator has several problems, they are listed in the order in
  // which the tool prints them.
  const Case cases[] = {
      {{"m", "m", "script", "k", "m"}, {}},
      {{"m", "m", "arm", "k", "m", "m"}, {}},
      {{"m", "m", "pie", "k", "m"}, {}},
      {{"m", "m", "script", "kernel-full", "db-page"}, {}, 17 + (30 << 20) - 8192 + 4096},
      {{"m", "m", "sh-arg", "k", "m"}, {}},
      {{"m", "m", "ash", "k", "m"}, {}},
      {{"m", "m", "busybox", "k", "m"}, {}},
      {{"m", "m", "env-sh", "k", "m"}, {}},
      {{"m", "m", "armv5te", "k", "m"}, {}},
      {{"m", "m"}, {"2 inner files: the device needs 5"}},
      {{"m"}, {"1 inner file: the device needs 5"}},
      {{"m", "m", "script", "k"}, {"4 inner files: the device needs 5"}},
      {{"m", "m", "text", "k", "m"},
       {validator + "is not a runnable program: it begins with neither \"#!\" nor an ELF header"}},
      {{"m", "m", "empty", "k", "m"}, {validator + "is empty: the device cannot run it"}},
      {{"m", "m", "x86-64", "k", "m"},
       {validator + "is a 64-bit ELF file: the device runs 32-bit ARM programs"}},
      {{"m", "m", "x86", "k", "m"},
       {validator + "is an ELF executable for x86, not for 32-bit ARM"}},
      {{"m", "m", "armbe", "k", "m"},
       {validator + "is a big-endian ELF file: the device runs little-endian 32-bit ARM"}},
      {{"m", "m", "object", "k", "m"},
       {validator + "is an ELF file but not an executable (type 1)"}},
      {{"m", "m", "arm", "kernel-over", "db-page", "m"},
       {"positions 2, 3 and 4 need 31461376 bytes of the RAM disk (in 4 KiB pages): the device's "
        "holds 31457280 (30M)"},
       ElfHead(1, 1, 2, 40).size() + (30 << 20) - 8191 + 4096},
      {{"m", "m", "text"},
       {"3 inner files: the device needs 5",
        validator + "is not a runnable program: it begins with neither \"#!\" nor an ELF header"}},
      {{"m", "m", "bash", "k", "m"},
       {validator + "needs the interpreter /bin/bash" + interpreters}},
      {{"m", "m", "python", "k", "m"},
       {validator + "needs the interpreter /usr/bin/python3" + interpreters}},
      {{"m", "m", "env-python", "k", "m"},
       {validator + "needs the interpreter python3 (through /usr/bin/env)" + interpreters}},
      {{"m", "m", "env-args", "k", "m"},
       {validator + "runs /usr/bin/env with the one argument \"sh -e\" (the kernel passes "
                    "everything after the interpreter as one argument), which names no program: "
                    "the device has /bin/sh, /bin/ash and /bin/busybox, and /usr/bin/env sh or "
                    "ash"}},
      {{"m", "m", "crlf", "k", "m"},
       {validator + "is a script whose \"#!\" line ends in a carriage return (CRLF line ends): "
                    "the device would look for the interpreter \"/bin/sh\\r\""}},
      {{"m", "m", "installer", "k", "m"}, {}},
      {{"m", "m", "crlf-later", "k", "m"},
       {validator + "is a script with a carriage return in line 3 (CRLF line ends): the device's "
                    "shell takes it as part of the line"}},
      {{"m", "m", "bom", "k", "m"},
       {validator + "begins with a UTF-8 byte-order mark before \"#!\": the kernel finds no "
                    "\"#!\" line, so the device cannot run it (save it without the mark)"}},
      {{"m", "m", "no-interpreter", "k", "m"},
       {validator + "is a script whose \"#!\" line names no interpreter"}},
      {{"m", "m", "oabi", "k", "m"},
       {validator + "is an ARM program without a known EABI version (ELF flags version 0): the "
                    "device runs EABI programs (arm-linux-gnueabi)"}},
      {{"m", "m", "hard-flag", "k", "m"},
       {validator + "is a hard-float ARM program (arm-linux-gnueabihf): the device runs "
                    "soft-float programs (arm-linux-gnueabi, -mfloat-abi=soft)"}},
      {{"m", "m", "armv7-vfp", "k", "m"},
       {validator + "needs ARMv7 (Tag_CPU_arch of its .ARM.attributes): the device's CPU is "
                    "ARMv5TE",
        validator + "needs an FPU, VFPv3 (Tag_FP_arch of its .ARM.attributes): the device has "
                    "none"}},
      {{"m", "m", "armhf", "k", "m"},
       {validator + "is a hard-float ARM program (arm-linux-gnueabihf): the device runs "
                    "soft-float programs (arm-linux-gnueabi, -mfloat-abi=soft)",
        validator + "needs ARMv7 (Tag_CPU_arch of its .ARM.attributes): the device's CPU is "
                    "ARMv5TE",
        validator + "needs an FPU, VFPv3-D16 (Tag_FP_arch of its .ARM.attributes): the device "
                    "has none"}},
  };
  for (const Case& c : cases) {
    // The name at position 2 identifies most cases; the number of inputs separates those that
    // share it, such as "text" with five inputs and with three.
    SCOPED_TRACE(c.inputs.size() > 2 ? c.inputs[2] + " " + std::to_string(c.inputs.size())
                                     : std::to_string(c.inputs.size()));
    std::string warnings, errors, verifyErrors;
    // The same problem is expected in three forms: as a warning naming p.pkg from the permissive
    // create, as an error naming s.pkg from the strict one, and as an error naming p.pkg from
    // verify.
    for (const std::string& problem : c.problems) {
      warnings += "upgrade-package: warning: p.pkg: " + problem + "\n";
      errors += "upgrade-package: s.pkg: " + problem + "\n";
      verifyErrors += "upgrade-package: p.pkg: " + problem + "\n";
    }
    std::string spaceWarning;
    if (c.spaceWarningBytes != 0) {
      spaceWarning = "positions 2-4 need " + std::to_string(c.spaceWarningBytes) +
                     " bytes; the device guarantees 26214400 free on / for their extraction\n";
    }
    // Refused by default, and with the old --strict alike.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--strict"}}) {
      // Runs without --force, so the file from a successful round has to be removed before the
      // next one; otherwise that round would fail because s.pkg already exists.
      const ProgramOutput refused = Create("s.pkg", c.inputs, options);
      EXPECT_EQ(refused.exitStatus, c.problems.empty() ? 0 : 1);
      EXPECT_EQ(
          refused.standardError,
          errors +
              (spaceWarning.empty() ? "" : "upgrade-package: warning: s.pkg: " + spaceWarning));
      // The output exists exactly when there were no problems; a space warning does not keep it
      // from being written.
      EXPECT_EQ(Exists("s.pkg"), c.problems.empty());
      ::unlink(dir.File("s.pkg").c_str());
    }

    // p.pkg stays from case to case, hence --force. This run gives verify a package to examine
    // even when the checks in force would not have let it be created.
    const ProgramOutput created = CreateAny("p.pkg", c.inputs, {"--force"});
    EXPECT_EQ(created.exitStatus, 0);
    // create prints the space warning after the problems, and verify prints it before them, so the
    // two expected texts are put together in a different order.
    if (!spaceWarning.empty()) warnings += "upgrade-package: warning: p.pkg: " + spaceWarning;
    EXPECT_EQ(created.standardError, warnings);
    const ProgramOutput verified = Run({"verify", "p.pkg"});
    EXPECT_EQ(verified.exitStatus, c.problems.empty() ? 0 : 1);
    EXPECT_EQ(verified.standardError,
              (spaceWarning.empty() ? "" : "upgrade-package: warning: p.pkg: " + spaceWarning) +
                  verifyErrors);
    // The device's demands, space included, are left out when only the format is asked for, so no
    // line of either kind may appear.
    const ProgramOutput formatOnly = Run({"verify", "--format-only", "p.pkg"});
    EXPECT_EQ(formatOnly.exitStatus, 0);
    EXPECT_EQ(formatOnly.standardError, "");
  }
  ExpectOneErrorLine(Create("s.pkg", {"m"}, {"--strict", "--allow-uninstallable"}), 2,
                     "create: --allow-uninstallable and --strict contradict each other (see "
                     "upgrade-package create --help)");
}

// A dynamically linked ARM executable: a PT_LOAD segment over the whole
// file, PT_INTERP naming the interpreter and PT_DYNAMIC with two DT_NEEDED
// entries and the DT_STRTAB address of their names.
std::string DynamicArmElf() {
  // The segment is loaded at this address, so addresses and file offsets differ by 0x10000. A
  // reader that used an address as an offset would look far beyond the end of the file.
  constexpr uint32_t kBase = 0x10000;
  std::string file = ElfHead(1, 1, 2, 40).substr(0, 52);
  const std::string interpreter = std::string("/lib/ld-linux.so.3\0", 19);
  // Names are referred to by their offset in this table: the leading NUL is 0, libc.so.6 starts at
  // 1, and libgcc_s.so.1 at 1 + 9 + 1 = 11.
  const std::string strings = std::string("\0libc.so.6\0libgcc_s.so.1\0", 26);
  const std::size_t headers = file.size();
  const std::size_t interpreterAt = headers + 3 * 32;
  // 148 + 19 + 1 = 168; the extra byte is the NUL added after the interpreter when the file is
  // joined together below.
  const std::size_t stringsAt = interpreterAt + interpreter.size() + 1;
  // Rounds up to a multiple of 4: (168 + 26 + 3) / 4 * 4 = 196.
  const std::size_t dynamicAt = (stringsAt + strings.size() + 3) / 4 * 4;
  // Five entries of 8 bytes, of which three are filled in. The zeros that remain form the null
  // entry that ends a dynamic table.
  std::string dynamic(5 * 8, '\0');
  PutLittle(dynamic, 0, 1, 4);  // DT_NEEDED libc.so.6
  PutLittle(dynamic, 4, 1, 4);
  PutLittle(dynamic, 8, 1, 4);  // DT_NEEDED libgcc_s.so.1
  PutLittle(dynamic, 12, 11, 4);
  PutLittle(dynamic, 16, 5, 4);  // DT_STRTAB
  // The value is an address, 0x10000 + 168. To find the names, the tool has to turn it back into a
  // file offset with the help of the load segment.
  PutLittle(dynamic, 20, static_cast<uint32_t>(kBase + stringsAt), 4);
  const std::size_t total = dynamicAt + dynamic.size();
  std::string table(3 * 32, '\0');
  // Fills one 32-byte program header: type, file offset, address and size in the file. The
  // remaining fields stay 0. The table is captured by reference because it is changed here.
  const auto header = [&table](std::size_t i, uint32_t type, std::size_t offset, std::size_t size) {
    PutLittle(table, i * 32, type, 4);
    PutLittle(table, i * 32 + 4, static_cast<uint32_t>(offset), 4);
    PutLittle(table, i * 32 + 8, static_cast<uint32_t>(kBase + offset), 4);
    PutLittle(table, i * 32 + 16, static_cast<uint32_t>(size), 4);
  };
  // Type 1 is the load segment over the whole file, 3 the interpreter and 2 the dynamic table,
  // each given with its place and size.
  header(0, 1, 0, total);
  header(1, 3, interpreterAt, interpreter.size());
  header(2, 2, dynamicAt, dynamic.size());
  file += table + interpreter + '\0' + strings;
  // The parts so far end at 194, so two NUL bytes bring the file to 196, where the dynamic program
  // header says the table starts.
  file += std::string(dynamicAt - file.size(), '\0') + dynamic;
  // The header fields for the start of the program headers (52), the size of one (32) and their
  // number (3).
  PutLittle(file, 28, static_cast<uint32_t>(headers), 4);
  PutLittle(file, 42, 32, 2);
  PutLittle(file, 44, 3, 2);
  return file;
}

// The device's libraries are not known here: a dynamic validator is a
// warning in create, verify and verify --json, naming what it needs.
TEST_F(UpgradePackageTest, DynamicValidatorIsWarnedOfWithWhatItNeeds) {
  Write("m", "manifest");
  Write("dynamic", DynamicArmElf());
  Write("k", "kernel");
  const std::string warning =
      "p.pkg: the validator (position 2) is linked dynamically: it needs the interpreter "
      "/lib/ld-linux.so.3 and the libraries libc.so.6, libgcc_s.so.1, which the device must "
      "have (the tool does not know the device's libraries; a static validator needs none)";
  // The checks are in force here, so status 0 shows that a dynamic validator alone does not stop
  // create.
  const ProgramOutput created = Create("p.pkg", {"m", "m", "dynamic", "k", "m"}, {});
  EXPECT_EQ(created.exitStatus, 0);
  EXPECT_EQ(created.standardError, "upgrade-package: warning: " + warning + "\n");
  const ProgramOutput verified = Run({"verify", "p.pkg"});
  EXPECT_EQ(verified.exitStatus, 0);
  EXPECT_EQ(verified.standardError, "upgrade-package: warning: " + warning + "\n");
  const auto json = nlohmann::json::parse(Run({"verify", "--json", "p.pkg"}).standardOutput);
  EXPECT_EQ(json["valid"], true);
  // The JSON holds the same text, with the package's name but without the tool's prefix, and valid
  // stays true beside it.
  EXPECT_EQ(json["warnings"], nlohmann::json::array({warning}));
  // A static one is not warned of (ElfHead has no program headers).
  Write("static", ElfHead(1, 1, 2, 40));
  EXPECT_EQ(Create("s.pkg", {"m", "m", "static", "k", "m"}, {}).standardError, "");
}

// One object per package and line, from info and verify alike.
std::vector<nlohmann::json> JsonLines(const std::string& text) {
  // A line that is not JSON makes parse throw, which GoogleTest reports as a failure of the test
  // that called this.
  std::vector<nlohmann::json> documents;
  for (const std::string& line : Lines(text)) documents.push_back(nlohmann::json::parse(line));
  return documents;
}

// Gives verify an installable package, one with a valid format but too few inner files, and one
// cut short. This separates valid, which includes the device checks, from formatValid, which does
// not.
TEST_F(UpgradePackageTest, VerifyJsonGivesTheVerdictAndEveryInnerFile) {
  Write("good.pkg", qv::testsupport::BuildPackageBytes({"m", "", "#!/bin/sh\n", "kernel", "db"}));
  Write("two.pkg", qv::testsupport::BuildPackageBytes({"abc", "d"}));
  // The cut at 200 falls inside the first inner header, which runs from 128 to 256, so not one
  // inner file can be listed.
  Write("bad.pkg", qv::testsupport::BuildPackageBytes({"abc"}).substr(0, 200));
  const ProgramOutput result = Run({"verify", "--json", "good.pkg", "two.pkg", "bad.pkg"});
  // One status covers the three packages, so a single failure makes it 1, and the good package's
  // verdict has to be read from its JSON line.
  EXPECT_EQ(result.exitStatus, 1);
  // With --json the reasons are part of the documents and are not repeated on standard error.
  EXPECT_EQ(result.standardError, "");
  const auto json = JsonLines(result.standardOutput);
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[0]["package"], "good.pkg");
  EXPECT_EQ(json[0]["valid"], true);
  EXPECT_EQ(json[0]["reasons"], nlohmann::json::array());
  // 6 * 128 bytes of headers and 1 + 0 + 10 + 6 + 2 = 19 bytes of payload.
  EXPECT_EQ(json[0]["length"], 787);
  ASSERT_EQ(json[0]["innerFiles"].size(), 5u);
  // The validator's payload starts at 256 + 1 + 128 + 0 + 128 = 513 and its header 128 bytes
  // earlier, at 385. The first 112 bytes are the part the digest covers.
  const std::string validatorHeader = Read("good.pkg").substr(513 - 128, 112);
  // Comparing the whole object, and not single fields, also fails on a key that is added or
  // renamed. The order of the keys does not matter to the comparison.
  EXPECT_EQ(json[0]["innerFiles"][2],
            nlohmann::json({{"position", 2},
                            {"use", "validator"},
                            {"offset", 513},
                            {"size", 10},
                            {"numberA", 0},
                            {"numberB", 0},
                            {"textA", ""},
                            {"textAHex", std::string(64, '0')},
                            {"digest", Md5Hex(validatorHeader + "#!/bin/sh\n")},
                            {"payloadMd5", Md5Hex("#!/bin/sh\n")},
                            {"payloadSha256", Sha256Hex("#!/bin/sh\n")}}));
  EXPECT_EQ(json[0]["innerFiles"][0]["use"], "unused");
  EXPECT_EQ(json[0]["innerFiles"][4]["use"], "file-system database");
  EXPECT_EQ(json[1]["valid"], false);
  EXPECT_EQ(json[1]["formatValid"], true);
  EXPECT_EQ(json[1]["reasons"],
            nlohmann::json::array({"two.pkg: 2 inner files: the device needs 5"}));
  EXPECT_EQ(json[2]["valid"], false);
  EXPECT_EQ(json[2]["formatValid"], false);
  const std::string cut =
      "Unable to read inner file header (inner file 0): the file ends at byte 200, and inner "
      "file 0's header needs bytes 128 to 256";
  EXPECT_EQ(json[2]["reasons"], nlohmann::json::array({"bad.pkg: " + cut}));
  EXPECT_FALSE(json[2].contains("length"));
  EXPECT_EQ(json[2]["innerFiles"], nlohmann::json::array());
}

// The same names for the same data in info --json and verify --json, for
// a good package, a signed one and a damaged one.
TEST_F(UpgradePackageTest, InfoAndVerifyJsonShareOneShape) {
  Write("good.pkg", qv::testsupport::BuildPackageBytes({"m", "", "#!/bin/sh\n", "kernel", "db"}));
  // A copy is signed, because sign changes the package it is given and the unsigned one is needed
  // too.
  Write("signed.pkg", Read("good.pkg"));
  ASSERT_EQ(Run({"keygen", "k.pem"}).exitStatus, 0);
  ASSERT_EQ(Run({"sign", "--key", "k.pem", "--security-version", "2", "--device-class",
                 "acme-gw200", "signed.pkg"})
                .exitStatus,
            0);
  std::string damaged = Read("good.pkg");
  // Inner file 3's header runs from 523 to 651, so byte 600 lies in it. The three inner files
  // before it are accepted and the fourth fails its digest, which gives the 3 expected below.
  qv::testsupport::IncrementByte(damaged, 600);
  Write("bad.pkg", damaged);

  const std::vector<std::string> common = {
      "package",     "valid",    "error",    "length",     "trailingBytes", "headerDigestValid",
      "shortNumber", "textA",    "textAHex", "textB",      "textBHex",      "textC",
      "textCHex",    "numberA",  "textD",    "textDHex",   "textE",         "textEHex",
      "numberB",     "fileSize", "digest",   "innerFiles", "signature"};
  const std::vector<std::string> innerKeys = {"position", "use",        "offset",       "size",
                                              "numberA",  "numberB",    "textA",        "textAHex",
                                              "digest",   "payloadMd5", "payloadSha256"};
  const std::vector<std::string> signatureKeys = {"offset",          "length",        "sound",
                                                  "error",           "coveredLength", "sha256",
                                                  "securityVersion", "deviceClass",   "keyIds"};
  // Sorted, as the parsed objects hold them.
  const auto keys = [](const nlohmann::json& object) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    return names;
  };
  // Takes a copy so that the lists above can stay grouped by meaning.
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto info = JsonLines(Run({"info", "--json", "good.pkg", "signed.pkg"}).standardOutput);
  const auto verify =
      JsonLines(Run({"verify", "--json", "good.pkg", "signed.pkg", "bad.pkg"}).standardOutput);
  ASSERT_EQ(info.size(), 2u);
  ASSERT_EQ(verify.size(), 3u);
  std::vector<std::string> verifyKeys = common;
  // verify adds three keys about its verdict; what it shares with info keeps the same names.
  verifyKeys.insert(verifyKeys.end(), {"formatValid", "reasons", "warnings"});
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keys(info[i]), sorted(common));
    EXPECT_EQ(keys(verify[i]), sorted(verifyKeys));
    for (const auto& inner : info[i]["innerFiles"]) EXPECT_EQ(keys(inner), sorted(innerKeys));
    // Equal names are not enough: the values must agree too, since both commands describe the same
    // bytes.
    EXPECT_EQ(info[i]["innerFiles"], verify[i]["innerFiles"]);
    EXPECT_EQ(info[i]["signature"], verify[i]["signature"]);
  }
  EXPECT_TRUE(info[0]["signature"].is_null());
  ASSERT_TRUE(info[1]["signature"].is_object());
  EXPECT_EQ(keys(info[1]["signature"]), sorted(signatureKeys));
  EXPECT_EQ(info[1]["signature"]["securityVersion"], 2);
  // A damaged package: the inner files accepted before the failure.
  EXPECT_EQ(verify[2]["formatValid"], false);
  EXPECT_EQ(verify[2]["innerFiles"].size(), 3u);
  EXPECT_TRUE(verify[2]["signature"].is_null());
  // With keys, what verified.
  const auto keyed =
      JsonLines(Run({"verify", "--json", "--public-key", "k.pub", "signed.pkg"}).standardOutput);
  ASSERT_EQ(keyed.size(), 1u);
  EXPECT_EQ(keyed[0]["signature"]["verified"], true);
  // Without keys the signature lists the key ids it holds; with --public-key it also says which of
  // them verified. There is one signature here, so it must be the first.
  EXPECT_EQ(keyed[0]["signature"]["keyId"], info[1]["signature"]["keyIds"][0]);
  // The path is given back as it was written on the command line, so a caller that passes several
  // keys can tell which one matched.
  EXPECT_EQ(keyed[0]["signature"]["publicKey"], "k.pub");
}

// Uses six inner files, one more than the device needs, to show that the words for positions 2, 3
// and 4 belong to the position and that the sixth has no role. The quotation mark in textA checks
// the escaping in the table.
TEST_F(UpgradePackageTest, ListAndExtractAllNameWhatTheDeviceUsesEachFileFor) {
  const std::vector<std::string> payloads = {"manifest\n", "",   "#!/bin/sh\n",
                                             "kernel",     "db", "extra"};
  ASSERT_EQ(
      Create("p.pkg", WritePayloads(payloads), {"--inner-text-a", "2=fs-valid\"ator"}).exitStatus,
      0);
  const ProgramOutput list = Run({"list", "p.pkg"});
  EXPECT_EQ(list.exitStatus, 0);
  EXPECT_EQ(list.standardError, "");
  EXPECT_EQ(list.standardOutput,
            "  pos  use                         bytes  textA\n"
            "    0  unused                          9  \"\"\n"
            "    1  unused                          0  \"\"\n"
            "    2  validator                      10  \"fs-valid\\\"ator\"\n"
            "    3  kernel image                    6  \"\"\n"
            "    4  file-system database            2  \"\"\n"
            "    5  unused                          5  \"\"\n");
  // --json: one line per inner file, each info --json's entry for it.
  const ProgramOutput listJson = Run({"list", "--json", "p.pkg"});
  EXPECT_EQ(listJson.exitStatus, 0);
  const auto info = nlohmann::json::parse(Run({"info", "--json", "p.pkg"}).standardOutput);
  const std::vector<std::string> jsonLines = Lines(listJson.standardOutput);
  ASSERT_EQ(jsonLines.size(), payloads.size());
  for (std::size_t i = 0; i < jsonLines.size(); ++i) {
    // Parsed values are compared instead of text, so list and info may differ in spacing or key
    // order but not in content.
    EXPECT_EQ(nlohmann::json::parse(jsonLines[i]), info["innerFiles"][i]) << i;
  }
  EXPECT_EQ(info["innerFiles"][2]["use"], "validator");

  // The directory out does not exist yet and has to be created by --all.
  const ProgramOutput all = Run({"extract", "p.pkg", "--all", "out"});
  ASSERT_EQ(all.exitStatus, 0) << all.standardError;
  // The file names are the position and the device's use, with spaces turned into hyphens:
  // "file-system database" at 4 becomes 4-file-system-database. The number keeps the names of
  // positions 0, 1 and 5 apart.
  const char* const names[] = {
      "0-unused", "1-unused", "2-validator", "3-kernel-image", "4-file-system-database",
      "5-unused"};
  std::string expectedOutput;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(Read("out/"s + names[i]), payloads[i]) << names[i];
    expectedOutput += "Extracted inner file " + std::to_string(i) + " (" +
                      std::to_string(payloads[i].size()) + " bytes) to out/" + names[i] + "\n";
  }
  EXPECT_EQ(all.standardOutput, expectedOutput);

  // Existing files stop the whole run before anything is written, every
  // one of them named; --force replaces them and says so.
  ASSERT_EQ(::mkdir(dir.File("again").c_str(), 0755), 0);
  // The files in the way are at positions 1 and 4, so a tool that checked each one just before
  // writing it would already have written position 0. The check for 0-unused below rules that out.
  Write("again/1-unused", "mine");
  Write("again/4-file-system-database", "mine");
  const ProgramOutput refused = Run({"extract", "p.pkg", "--all", "again"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.standardOutput, "");
  EXPECT_EQ(refused.standardError,
            "upgrade-package: again/1-unused already exists (--force replaces it)\n"
            "upgrade-package: again/4-file-system-database already exists (--force replaces it)\n");
  EXPECT_FALSE(Exists("again/0-unused"));
  const ProgramOutput forced = Run({"extract", "--force", "p.pkg", "--all", "again"});
  EXPECT_EQ(forced.exitStatus, 0);
  EXPECT_EQ(Read("again/4-file-system-database"), "db");
  const auto forcedLines = Lines(forced.standardOutput);
  ASSERT_EQ(forcedLines.size(), 6u);
  EXPECT_EQ(forcedLines[0], "Extracted inner file 0 (9 bytes) to again/0-unused");
  // Only files that were there before are marked as replaced, so the lines for positions 0 and 1
  // differ.
  EXPECT_EQ(forcedLines[1], "Extracted inner file 1 (0 bytes) to again/1-unused (replaced)");
  EXPECT_EQ(forcedLines[4],
            "Extracted inner file 4 (2 bytes) to again/4-file-system-database (replaced)");
  ExpectOneErrorLine(Run({"extract", "p.pkg", "--all", "p.pkg"}), 1, "p.pkg is not a directory");
}

// Tries output names that would destroy something: an input under its own name or through a hard
// link, the signing key, a link, a directory, a FIFO, and a file that is not a package. After the
// refusals the contents and the list of names must be as before.
TEST_F(UpgradePackageTest, OutputsAreNeverClobbered) {
  Write("in", "payload");
  Write("other", "other input");
  Write("target", "keep me");
  ASSERT_EQ(::symlink("target", dir.File("link").c_str()), 0);
  // A second name for the same file: the path differs from "other", so the tool has to compare the
  // files themselves and not their names to see that output and input are one.
  ASSERT_EQ(::link(dir.File("other").c_str(), dir.File("hardlink").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.File("adir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0644), 0);
  Write("old.pkg", "previous package");
  Write("p.pkg", qv::testsupport::BuildPackageBytes({"abc"}));
  ASSERT_EQ(Run({"keygen", "key"}).exitStatus, 0);
  // The order of the checks matters to the expected lines. "in" as output also exists already, but
  // the message says that it is an input, with and without --force, since --force would not help.
  const CommandLineCase cases[] = {
      {{"create", "old.pkg", "in"}, "old.pkg already exists (--force replaces it)"},
      {{"create", "in", "in"}, "in is also an input (in); refusing to write onto it"},
      {{"create", "--force", "in", "in"}, "in is also an input (in); refusing to write onto it"},
      {{"create", "--force", "hardlink", "in", "other"},
       "hardlink is also an input (other); refusing to write onto it"},
      {{"create", "--force", "link", "in"}, "link is a symbolic link; refusing to replace it"},
      {{"create", "--force", "adir", "in"}, "adir is a directory"},
      {{"create", "--force", "fifo", "in"}, "fifo is not a regular file; refusing to replace it"},
      {{"create", "in/x.pkg", "in"}, "cannot create in/x.pkg: in is not a directory"},
      {{"create", "--force", "--key", "key", "--security-version", "1", "--device-class",
        "acme-gw200", "key", "in"},
       "key is also an input (key); refusing to write onto it"},
      {{"extract", "--force", "p.pkg", "0", "p.pkg"},
       "p.pkg is also an input (p.pkg); refusing to write onto it"},
      {{"extract", "p.pkg", "0", "old.pkg"}, "old.pkg already exists (--force replaces it)"},
      {{"extract", "p.pkg", "0", "nodir/x"},
       "cannot create nodir/x: directory nodir does not exist"},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.line);
    ExpectOneErrorLine(Run(c.arguments), 1, c.line);
  }
  EXPECT_EQ(Read("in"), "payload");
  EXPECT_EQ(Read("other"), "other input");
  EXPECT_EQ(Read("target"), "keep me");
  EXPECT_EQ(Read("old.pkg"), "previous package");
  // key and key.pub come from keygen above. No new name and no staging directory may have
  // appeared.
  EXPECT_EQ(DirectoryEntries(),
            (std::vector<std::string>{"adir", "fifo", "hardlink", "in", "key", "key.pub", "link",
                                      "old.pkg", "other", "p.pkg", "target"}));
  // --force replaces a package, and nothing else: the maker who wrote the
  // output last named an input first.
  ExpectOneErrorLine(CreateAny("old.pkg", {"in"}, {"--force"}), 1,
                     "old.pkg exists and is not an upgrade package; --force replaces only "
                     "packages (OUTPUT comes first, or give the inner files with --validator, "
                     "--kernel and --database)");
  EXPECT_EQ(Read("old.pkg"), "previous package");
  // p.pkg is a real package, so the same command line that was just refused for old.pkg replaces
  // it.
  const ProgramOutput forced = CreateAny("p.pkg", {"in"}, {"--force"});
  EXPECT_EQ(forced.exitStatus, 0) << forced.standardError;
  EXPECT_EQ(Read("p.pkg"), qv::testsupport::BuildPackageBytes({"payload"}));
}

// A FIFO without a writer would block the tool on open, and /dev/zero has no end, so the kind of
// file has to be checked before reading. A tool that did not would hang here instead of failing.
TEST_F(UpgradePackageTest, PackagesThatAreNoRegularFilesAreRefusedUnread) {
  ASSERT_EQ(::mkdir(dir.File("adir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0644), 0);  // opening it would block
  const ProgramOutput json = Run({"info", "--json", "fifo"});
  EXPECT_EQ(json.exitStatus, 1);
  // With --json the reason is in the document on standard output, so a caller that parses it gets
  // an answer for a file that could not be read too.
  EXPECT_EQ(nlohmann::json::parse(json.standardOutput)["error"], "fifo is not a regular file");
  for (const char* command : {"verify", "info", "list"}) {
    SCOPED_TRACE(command);
    ExpectOneErrorLine(Run({command, "adir"}), 1, "adir is a directory, not a package");
    ExpectOneErrorLine(Run({command, "fifo"}), 1, "fifo is not a regular file");
    ExpectOneErrorLine(Run({command, "/dev/zero"}), 1, "/dev/zero is not a regular file");
  }
  ExpectOneErrorLine(Run({"extract", "fifo", "0", "out"}), 1, "fifo is not a regular file");
}

TEST_F(UpgradePackageTest, PathsThatAreNotUtf8GiveValidJson) {
  // The bytes ff and fe cannot occur in UTF-8, while a Linux file name may hold them. JSON text
  // has to be Unicode, so the name cannot be put into it unchanged.
  const std::string name = "p\xff\xfe.pkg";
  Write(name, qv::testsupport::BuildPackageBytes({"abc"}));
  for (const char* command : {"info", "verify"}) {
    SCOPED_TRACE(command);
    const ProgramOutput result = Run({command, "--json", name});
    // Status 1 is fine, since verify finds too few inner files; -1 is what must not appear.
    ASSERT_NE(result.exitStatus, -1) << "aborted";
    nlohmann::json json;
    ASSERT_NO_THROW(json = nlohmann::json::parse(result.standardOutput)) << result.standardOutput;
    // Each of the two bytes is replaced by U+FFFD, ef bf bd in UTF-8. This loses which bytes they
    // were, so packageLatin1 gives each byte as the character with the same number, from which the
    // name can be recovered.
    EXPECT_EQ(json["package"], "p\xef\xbf\xbd\xef\xbf\xbd.pkg");
    EXPECT_EQ(json["packageLatin1"], "p\u00ff\u00fe.pkg");
  }
  EXPECT_EQ(Run({"info", "--json", "p.pkg"}).standardOutput.find("Latin1"), std::string::npos);
}

// The progress line appears only on a terminal, and only for large packages.
TEST_F(UpgradePackageTest, ProgressOnlyOnATerminalForLargePackages) {
  // One byte more than 64 MiB, with hardly any disk space used by the input.
  WriteSparse("big", (64 << 20) + 1);
  Write("small", "x");
  const ProgramOutput piped = CreateAny("big.pkg", {"big"});
  ASSERT_EQ(piped.exitStatus, 0);
  // Standard error is not a terminal here, so the device warning must be all there is, although
  // the package is large.
  EXPECT_EQ(piped.standardError,
            "upgrade-package: warning: big.pkg: 1 inner file: the device "
            "needs 5\n");
  EXPECT_EQ(Run({"verify", "--format-only", "big.pkg"}).standardError, "");

  // On a terminal: one line rewritten in place, erased at the end.
  const auto onTerminal = [this](const std::vector<std::string>& arguments) {
    int master = -1;
    // The child starts with its three standard streams on the new terminal, and the parent reads
    // the other side through master.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      const int devNull = ::open("/dev/null", O_WRONLY);
      // Standard output goes to /dev/null, so the text read back is that of standard error alone.
      // A failed open gives -1, for which dup2 fails as well, so one condition covers both.
      if (::chdir(dir.Path().c_str()) != 0 || ::dup2(devNull, STDOUT_FILENO) < 0) ::_exit(126);
      // execv wants an array of char pointers ending in a null pointer. They point into the
      // strings of arguments, which live until the program is replaced.
      std::vector<char*> argv = {const_cast<char*>(UPGRADE_PACKAGE_PATH)};
      for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(UPGRADE_PACKAGE_PATH, argv.data());
      ::_exit(127);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      // Reads until the end before waiting for the child: with nobody reading, a full terminal
      // buffer would block the tool and waitpid would not return.
      if (got <= 0) break;  // EIO once the child has gone
      text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
  };
  const std::string verify = onTerminal({"verify", "--format-only", "big.pkg"});
  EXPECT_EQ(verify.rfind("\rverify big.pkg: ", 0), 0u) << verify;
  // The package is 67108865 bytes of payload and 256 of headers, 64.0 MiB after rounding. The
  // escape sequence after it clears the rest of the line, so that a shorter text leaves nothing of
  // a longer one.
  EXPECT_NE(verify.find(" of 64.0 MiB)\033[K"), std::string::npos) << verify;
  // The last four bytes are a return to the start of the line and the same sequence, which leaves
  // the line empty for whatever is printed next.
  EXPECT_EQ(verify.substr(verify.size() - 4), "\r\033[K") << verify;
  // Searched for anywhere in the text, because create also prints its warning about the single
  // inner file on the same terminal.
  EXPECT_NE(onTerminal({"create", "--force", "--allow-uninstallable", "big.pkg", "big"})
                .find("\rcreate big.pkg: "),
            std::string::npos);
  const std::string extract = onTerminal({"extract", "big.pkg", "0", "out"});
  EXPECT_NE(extract.find("\rextract big.pkg: "), std::string::npos) << extract;
  EXPECT_EQ(Read("out").size(), (64u << 20) + 1);
  // One byte is no package, so verify fails at once, and the error must come without an attempt to
  // draw or erase a progress line.
  EXPECT_EQ(onTerminal({"verify", "--format-only", "small"}).find("\033[K"), std::string::npos);
}

// Covers the form of create that names the files by role, its usage errors, and the mistake of
// giving OUTPUT last in the form by position.
TEST_F(UpgradePackageTest, CreateByRolePutsEachFileWhereTheDeviceLooks) {
  Write("fs-validator", "#!/bin/sh\nexit 0\n");
  Write("zImage", "kernel bytes");
  Write("fs.db", "database");
  Write("manifest", "manifest");
  Write("notes", "notes");
  Write("extra1", "first extra");
  Write("extra2", "second extra");
  const ProgramOutput minimal = Run({"create", "--validator", "fs-validator", "--kernel", "zImage",
                                     "--database", "fs.db", "fw.pkg"});
  ASSERT_EQ(minimal.exitStatus, 0) << minimal.standardError;
  EXPECT_EQ(minimal.standardError, "");
  // Positions 0 and 1 were not given and are filled with empty payloads, so that the three roles
  // still land on 2, 3 and 4.
  EXPECT_EQ(Read("fw.pkg"), qv::testsupport::BuildPackageBytes(
                                {"", "", "#!/bin/sh\nexit 0\n", "kernel bytes", "database"}));
  // Every role, the options in any order, and the header options by position.
  const ProgramOutput full =
      Run({"create", "--extra", "extra1", "--database=fs.db", "--position1", "notes", "full.pkg",
           "--kernel", "zImage", "--validator", "fs-validator", "--position0", "manifest",
           "--extra", "extra2", "--inner-text-a", "6=x"});
  ASSERT_EQ(full.exitStatus, 0) << full.standardError;
  const ProgramOutput list = Run({"list", "full.pkg"});
  EXPECT_EQ(list.standardOutput,
            "  pos  use                         bytes  textA\n"
            "    0  unused                          8  \"\"\n"
            "    1  unused                          5  \"\"\n"
            "    2  validator                      17  \"\"\n"
            "    3  kernel image                   12  \"\"\n"
            "    4  file-system database            8  \"\"\n"
            "    5  unused                         11  \"\"\n"
            "    6  unused                         12  \"x\"\n");
  const std::string see = " (see upgrade-package create --help)";
  // The names a and b do not exist and no error says so, which shows that the form of the command
  // line is checked before files are opened. The list of absent options in the message changes
  // with what was given, so one, two and three of them are tried.
  const CommandLineCase usage[] = {
      {{"create", "--validator", "fs-validator", "--kernel", "zImage", "out.pkg"},
       "create: missing --database (--validator, --kernel and --database give positions 2, 3 and "
       "4)" +
           see},
      {{"create", "--validator", "fs-validator", "--kernel", "zImage", "--database", "fs.db",
        "out.pkg", "manifest"},
       "create: with --validator, --kernel and --database, give OUTPUT alone (FILE arguments are "
       "the other form), not 2 arguments" +
           see},
      {{"create", "--validator", "fs-validator", "--kernel", "zImage", "--database", "fs.db"},
       "create: missing OUTPUT" + see},
      {{"create", "--validator", "a", "--validator", "b", "--kernel", "zImage", "--database",
        "fs.db", "out.pkg"},
       "create: --validator given twice" + see},
      {{"create", "--extra", "extra1", "out.pkg"},
       "create: missing --validator, --kernel and --database (--validator, --kernel and "
       "--database give positions 2, 3 and 4)" +
           see},
      {{"create", "--kernel", "zImage", "out.pkg"},
       "create: missing --validator and --database (--validator, --kernel and --database give "
       "positions 2, 3 and 4)" +
           see},
  };
  for (const CommandLineCase& c : usage) {
    SCOPED_TRACE(c.line);
    ExpectOneErrorLine(Run(c.arguments), 2, c.line);
  }
  // The obvious order by position makes a package the device cannot install:
  // refused, and the output last is never taken for a package to replace.
  const ProgramOutput obvious = Run({"create", "three.pkg", "fs-validator", "zImage", "fs.db"});
  EXPECT_EQ(obvious.exitStatus, 1);
  EXPECT_FALSE(Exists("three.pkg"));
  // Here the first argument, meant as an input, is taken as OUTPUT. --force would replace it if it
  // did not look at the content first, and the validator script would be lost.
  ExpectOneErrorLine(Run({"create", "--force", "--allow-uninstallable", "fs-validator", "zImage",
                          "fs.db", "fw.pkg"}),
                     1,
                     "fs-validator exists and is not an upgrade package; --force replaces only "
                     "packages (OUTPUT comes first, or give the inner files with --validator, "
                     "--kernel and --database)");
  // Without --force the existing file is refused anyway, but the last name does not exist, which
  // points to swapped arguments; the message says so instead of advising --force.
  ExpectOneErrorLine(Run({"create", "fs-validator", "zImage", "fs.db", "new.pkg"}), 1,
                     "fs-validator exists and is not an upgrade package, and new.pkg does not "
                     "exist (OUTPUT comes first, or give the inner files with --validator, "
                     "--kernel and --database)");
  EXPECT_EQ(Read("fs-validator"), "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(Exists("new.pkg"));
}

TEST_F(UpgradePackageTest, ExtractTakesRoleWordsAndWritesToStandardOutput) {
  const auto payloads = DevicePayloads();
  Write("p.pkg", qv::testsupport::BuildPackageBytes(payloads));
  // Pairs each word with the index of its payload. The plain number is among them to show that
  // both ways of naming a position lead to the same output.
  const std::pair<const char*, std::size_t> roles[] = {
      {"validator", 2}, {"kernel", 3}, {"database", 4}, {"0", 0}};
  for (const auto& [word, position] : roles) {
    SCOPED_TRACE(word);
    const ProgramOutput out = Run({"extract", "p.pkg", word, "-"});
    EXPECT_EQ(out.exitStatus, 0) << out.standardError;
    // With "-" the payload is the entire standard output, so no "Extracted" line may be mixed in.
    // The kernel payload holds NUL bytes and line ends, which have to pass unchanged.
    EXPECT_EQ(out.standardOutput, payloads[position]);
    EXPECT_EQ(out.standardError, "");
  }
  ASSERT_EQ(Run({"extract", "p.pkg", "kernel", "k.out"}).exitStatus, 0);
  EXPECT_EQ(Read("k.out"), payloads[3]);
  // The dash must be understood as standard output and not as a file of that name.
  EXPECT_FALSE(Exists("-"));
  // A misspelled role is a mistake in the command line, status 2; a role the package has no inner
  // file for, as in short.pkg below, is a failure of the package, status 1.
  ExpectOneErrorLine(Run({"extract", "p.pkg", "kernal", "-"}), 2,
                     "extract: POSITION \"kernal\" is not a number (a number, or validator, kernel "
                     "or database) (see upgrade-package extract --help)");
  ExpectOneErrorLine(Run({"extract", "--force", "p.pkg", "3", "-"}), 2,
                     "extract: --force goes with a DEST file, not with - (see upgrade-package "
                     "extract --help)");
  Write("short.pkg", qv::testsupport::BuildPackageBytes({"a", "b"}));
  ExpectOneErrorLine(Run({"extract", "short.pkg", "validator", "-"}), 1,
                     "short.pkg: no inner file at position 2 (the package holds 2, counted from "
                     "0)");
}

// Runs the same checks over a list of command names, so a new command should be added to it to be
// covered.
TEST_F(UpgradePackageTest, EveryCommandHasShortAndLongHelpAndSuggestsTheNearestName) {
  for (const char* command : {"create", "info", "list", "verify", "extract", "keygen", "sign",
                              "signing-message", "attach-signature", "upgrader-info"}) {
    SCOPED_TRACE(command);
    const ProgramOutput longHelp = Run({command, "--help"});
    EXPECT_EQ(longHelp.exitStatus, 0);
    EXPECT_EQ(longHelp.standardOutput.rfind("Usage: upgrade-package "s + command, 0), 0u);
    // The short option and the help command must give the same text as --help, so comparing with
    // that output is enough and the text need not be repeated.
    EXPECT_EQ(Run({command, "-h"}).standardOutput, longHelp.standardOutput);
    EXPECT_EQ(Run({"help", command}).standardOutput, longHelp.standardOutput);
  }
  const std::string toolHelp = Run({"--help"}).standardOutput;
  for (const char* call : {"-h", "help"}) EXPECT_EQ(Run({call}).standardOutput, toolHelp);
  // The near misses include swapped letters, a lost letter and an option cut short. "frobnicate"
  // resembles no command, so it gets no suggestion and the message names the help instead.
  const CommandLineCase cases[] = {
      {{"creat"}, "unknown command 'creat'; did you mean 'create'?"},
      {{"verfiy", "p.pkg"}, "unknown command 'verfiy'; did you mean 'verify'?"},
      {{"help", "extrac"}, "unknown command 'extrac'; did you mean 'extract'?"},
      {{"--hlep"}, "unknown option '--hlep'; did you mean '--help'?"},
      {{"create", "--strit", "o", "i"},
       "create: unknown option '--strit'; did you mean '--strict'?"},
      {{"create", "--kernal", "k", "o"},
       "create: unknown option '--kernal'; did you mean '--kernel'?"},
      {{"sign", "--security", "1", "p"},
       "sign: unknown option '--security'; did you mean '--security-version'?"},
      {{"verify", "--public", "k", "p"},
       "verify: unknown option '--public'; did you mean '--public-key'?"},
      {{"frobnicate"}, "unknown command frobnicate (see upgrade-package --help)"},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.line);
    ExpectOneErrorLine(Run(c.arguments), 2, c.line);
  }
}

}  // namespace
}  // namespace qv::tools
