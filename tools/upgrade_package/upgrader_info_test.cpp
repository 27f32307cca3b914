// upgrade-package upgrader-info: what the build note and the ELF headers say
// of real programs (this build's upgrader, stripped too, and the static ARM
// programs when a cross build names them), checked against key ids computed
// here with OpenSSL from the trusted public key files; and the reading of
// notes from small hand-made ELF files, damaged ones among them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "testsupport/program_run.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/common/program_facts.h"

namespace qv::tools {
namespace {

using qv::testsupport::ProgramOutput;

// The key id of a PEM public key file: the first 8 bytes of the SHA-256 of
// the raw 32-byte key, in hex.
std::string KeyIdOfFile(const std::string& path) {
  // Failures come back as text in place of an id, so a missing or wrong key file shows its cause
  // in the failed comparison of ids.
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return "cannot open " + path;
  EVP_PKEY* key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
  // Closed before the result is looked at, so the failing path does not leave the file open.
  std::fclose(file);
  if (key == nullptr) return "not a key: " + path;
  unsigned char raw[32];
  // An in-out value: it gives the buffer's size to OpenSSL and comes back as the length written. A
  // key whose raw form is not 32 bytes fails one of the two tests below.
  std::size_t length = sizeof raw;
  const bool ok = EVP_PKEY_get_raw_public_key(key, raw, &length) == 1 && length == sizeof raw;
  // Freed before the result is tested, so both ways out release the key.
  EVP_PKEY_free(key);
  if (!ok) return "not an Ed25519 key: " + path;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(raw, sizeof raw, digest);
  // Sixteen hex digits and the final NUL. Each round writes two digits and a NUL, and the next
  // round overwrites that NUL; the last pair goes to 14 and 15 and leaves its NUL at 16.
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// An empty text gives no parts at all, not one empty part, so an empty list of key files becomes
// an empty vector. Empty parts inside a text are kept: "a||b" gives "a", "" and "b", and "a|"
// gives "a" and "", because the loop still runs when start equals the size.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Runs the built tool as a separate process, so the tests see its exit status and both output
// streams as a caller would.
ProgramOutput Info(const std::vector<std::string>& arguments) {
  return qv::testsupport::RunProgram(UPGRADE_PACKAGE_PATH, arguments);
}

// What one program should report. ExpectProgram makes both the JSON values and the whole text line
// from it, so the two forms are held to the same facts.
struct Expected {
  const char* architecture;
  bool signing;
  // The order counts: the ids computed from these files are compared with the reported array
  // element by element.
  std::vector<std::string> keyFiles;
  // Looked at for a signing build only; a default build has to report null, whatever stands here.
  unsigned minimumVersion;
  std::string deviceClass;          // a signing build's; empty for a default build
  std::string securityVersionFile;  // a signing build's stored floor
  std::string outcomeFile;          // "" none
  bool validatorFacts = false;      // a default build's option
};

// Checks the line and the JSON of PROGRAM, and of a stripped copy of it.
void ExpectProgram(const std::string& program, const Expected& expected, const char* strip) {
  std::vector<std::string> ids;
  for (const std::string& file : expected.keyFiles) ids.push_back(KeyIdOfFile(file));
  std::string description = std::string(expected.architecture) + ", ";
  // The JSON form is read first because the expected text line takes its linking word from it.
  const ProgramOutput json = Info({"upgrader-info", "--json", program});
  ASSERT_EQ(json.exitStatus, 0) << json.standardError;
  const auto document = nlohmann::json::parse(json.standardOutput);
  EXPECT_EQ(document["path"], program);
  EXPECT_EQ(document["architecture"], expected.architecture);
  EXPECT_EQ(document["signingBuild"], expected.signing);
  EXPECT_EQ(document["trustedKeyIds"].get<std::vector<std::string>>(), ids);
  // Expected has no field for the linking, so the word comes from the JSON, and the text line is
  // then required to say the same.
  description += document["linking"].get<std::string>() + ", ";
  if (expected.signing) {
    // Every signing build has a class (the configure step requires one).
    ASSERT_FALSE(expected.deviceClass.empty());
    EXPECT_EQ(document["minimumSecurityVersion"], expected.minimumVersion);
    // The document is const, and operator[] on a const JSON object must not be given a missing
    // key. value() supplies "(none)" instead, so a missing class shows up as an ordinary failed
    // comparison.
    EXPECT_EQ(document.value("deviceClass", "(none)"), expected.deviceClass);
    description += "signing build (trusts ";
    // The separator goes before each id but the first, so two ids read "a, b" and a single id has
    // no comma.
    for (std::size_t i = 0; i < ids.size(); ++i) description += (i ? ", " : "") + ids[i];
    description +=
        "; minimum security version " + std::to_string(expected.minimumVersion) +
        "; device class " + expected.deviceClass +
        (expected.securityVersionFile.empty() ? "; no stored floor"
                                              : "; stored floor " + expected.securityVersionFile);
    // With no stored floor this expects an empty string, not null; null belongs to the default
    // build below.
    EXPECT_EQ(document["securityVersionFile"], expected.securityVersionFile);
  } else {
    EXPECT_TRUE(document["minimumSecurityVersion"].is_null());
    // The key itself must be missing here, while the two values around it must be present and
    // null.
    EXPECT_FALSE(document.contains("deviceClass"));
    EXPECT_TRUE(document["securityVersionFile"].is_null());
    description += "default build (no trusted keys";
  }
  if (!expected.outcomeFile.empty()) {
    description += "; outcome record " + expected.outcomeFile;
    EXPECT_EQ(document["outcomeFile"], expected.outcomeFile);
  } else {
    EXPECT_TRUE(document["outcomeFile"].is_null());
  }
  // The two forms differ on purpose here: the text names the facts for a default build only, while
  // the JSON also says true for a signing build.
  if (!expected.signing && expected.validatorFacts) description += "; validator facts";
  EXPECT_EQ(document["validatorFacts"], expected.signing || expected.validatorFacts);
  description += ")";

  qv::testsupport::ScopedTempDir directory;
  const std::string stripped = directory.Path() + "/upgrader";
  // The -o option makes strip write a copy, so the program under test stays as it was built.
  const ProgramOutput stripping = qv::testsupport::RunProgram(strip, {"-o", stripped, program});
  ASSERT_EQ(stripping.exitStatus, 0) << stripping.standardError;
  // Both files must give the same description after their own path, which shows that the note and
  // the facts from the headers outlast stripping.
  for (const std::string& path : {program, stripped}) {
    const ProgramOutput line = Info({"upgrader-info", path});
    EXPECT_EQ(line.exitStatus, 0) << line.standardError;
    EXPECT_EQ(line.standardOutput, path + ": " + description + "\n");
  }
}

// The expectations come from the macros of this build's configuration, so the same test serves a
// default build and a signing build.
TEST(UpgraderInfoTest, ThisBuildsUpgrader) {
  Expected expected{HOST_ARCHITECTURE,
                    QV_SIGNING_BUILD_ON != 0,
                    Split(QV_TRUSTED_KEY_FILES, '|'),
                    QV_MIN_SECURITY_VERSION_VALUE,
                    QV_DEVICE_CLASS_NAME,
                    QV_SECURITY_VERSION_FILE_PATH,
                    QV_OUTCOME_FILE_PATH,
                    QV_VALIDATOR_FACTS_ON != 0};
  ExpectProgram(UPGRADER_PATH, expected, HOST_STRIP);
  // The recording program of the tests keeps a record and gives the facts.
  expected.outcomeFile = "/etc/upgrade_outcome";
  // Only these two fields change. The keys, minimum version, class and stored floor carry over
  // from the first program, so the recording program has to be configured like it in those
  // respects.
  expected.validatorFacts = true;
  ExpectProgram(RECORDING_UPGRADER_PATH, expected, HOST_STRIP);
}

#if defined(QV_ARM_PROGRAMS)
// The static ARM programs of scripts/test-arm: built with --gc-sections.
TEST(UpgraderInfoTest, StaticArmPrograms) {
  // These are cross-built programs, so the architecture is written out instead of taken from the
  // host, and the strip program is the one for ARM.
  ExpectProgram(QV_ARM_UPGRADER, {"ARM 32-bit", false, {}, 0, "", "", "", false}, ARM_STRIP);
  ExpectProgram(QV_ARM_SIGNING_UPGRADER,
                {"ARM 32-bit",
                 true,
                 {TEST_KEYS "/trusted-a.pub", TEST_KEYS "/trusted-b.pub"},
                 3,
                 "qv-test-board",
                 "/etc/upgrade_security_version",
                 "",
                 false},
                ARM_STRIP);
}
#endif

// Problems with the file give status 1 and an exact message; a wrong number of operands gives
// status 2. Neither may write to standard output.
TEST(UpgraderInfoTest, RefusalsAndUsage) {
  qv::testsupport::ScopedTempDir directory;
  const std::string script = directory.Path() + "/script";
  FILE* file = std::fopen(script.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // These ten bytes are shorter than an ELF header, yet the answer must be "not an ELF program"
  // and not a truncated header: the file's identity is judged before its length.
  std::fputs("#!/bin/sh\n", file);
  std::fclose(file);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    // An empty text means that the message is not compared; the usage cases leave it so and check
    // the status and the empty output alone.
    std::string error;
  } const cases[] = {
      {{"upgrader-info", script}, 1, "upgrade-package: " + script + ": not an ELF program\n"},
      {{"upgrader-info", directory.Path()},
       1,
       "upgrade-package: " + directory.Path() + " is not a regular file\n"},
      {{"upgrader-info", directory.Path() + "/none"},
       1,
       "upgrade-package: Couldn't examine program " + directory.Path() +
           "/none: error: No such file or directory\n"},
      {{"upgrader-info"}, 2, ""},
      {{"upgrader-info", script, script}, 2, ""},
  };
  for (const Case& c : cases) {
    const ProgramOutput result = Info(c.arguments);
    EXPECT_EQ(result.exitStatus, c.status) << c.arguments.back();
    if (!c.error.empty()) {
      EXPECT_EQ(result.standardError, c.error);
    }
    EXPECT_EQ(result.standardOutput, "");
  }
}

// A minimal 32-bit little-endian ARM executable whose one segment is a
// PT_NOTE over `notes`, and optionally a PT_INTERP.
std::string ElfWithNotes(const std::string& notes, bool interpreter = false) {
  // An ELF32 header takes 52 bytes. Fields that are not set below stay zero.
  std::string bytes(52, '\0');
  // Writes the low `width` bytes of the value, lowest first, as a little-endian file needs:
  // put(18, 40, 2) stores 0x28 and then 0x00.
  const auto put = [&bytes](std::size_t at, uint32_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  // The literal is split because a hex escape takes all the hex digits that follow; in one piece,
  // the E of "ELF" would become part of the escape.
  bytes.replace(0, 4,
                "\x7f"
                "ELF");
  // The next three bytes of the identification say 32-bit class, little-endian data and ELF
  // version 1.
  bytes[4] = 1;
  bytes[5] = 1;
  bytes[6] = 1;
  put(16, 2, 2);   // ET_EXEC
  put(18, 40, 2);  // EM_ARM
  put(28, 52, 4);  // e_phoff
  put(42, 32, 2);  // e_phentsize
  const uint32_t segments = interpreter ? 2 : 1;
  // The number of program headers. It must agree with the space made below, 32 bytes for each.
  put(44, segments, 2);
  bytes.resize(52 + 32 * segments, '\0');
  // The notes start straight after the program headers: at 84 with one header, at 116 with two.
  const uint32_t notesAt = 52 + 32 * segments;
  put(52, 4, 4);  // PT_NOTE
  // The offset, the size in the file and the alignment of the segment. The size is taken from
  // `notes` as given, so a note cut short by the caller also ends the segment early.
  put(52 + 4, notesAt, 4);
  put(52 + 16, static_cast<uint32_t>(notes.size()), 4);
  put(52 + 28, 4, 4);
  // Offset 84 is the second program header, 52 + 32. Only its type is set; that is enough for the
  // program to be described as dynamic instead of static.
  if (interpreter) put(84, 3, 4);  // PT_INTERP
  return bytes + notes;
}

// Builds one ELF note: three little-endian words (name size, description size, type), then the
// name and the description, each padded to four bytes. The name size counts the closing NUL but no
// padding: "GNU" gives 4 and needs none, "Other" gives 6 and is filled up to 8.
std::string Note(const std::string& name, uint32_t type, const std::string& description) {
  std::string note;
  for (uint32_t value :
       {static_cast<uint32_t>(name.size() + 1), static_cast<uint32_t>(description.size()), type}) {
    for (unsigned i = 0; i < 4; ++i) note.push_back(static_cast<char>(value >> (8 * i)));
  }
  note += name;
  note.push_back('\0');
  while (note.size() % 4) note.push_back('\0');
  // Padding by the length of the whole note works because the three words before the name take 12
  // bytes, themselves a multiple of 4. The finished note is a multiple of 4 too, so notes can be
  // joined and the next one still starts aligned.
  note += description;
  while (note.size() % 4) note.push_back('\0');
  return note;
}

// Gives hand-made files straight to ParseProgramFacts, without the command. Together the cases fix
// which notes are passed over, which fields are required, how control characters are shown, and
// the exact text of each refusal.
TEST(ProgramFactsTest, BuildNotes) {
  // One "key=value" on each line, each line closed by a newline, so a case can append more fields
  // directly.
  const std::string good =
      "trustedKeyIds=f350e9dad0bcbf93,acba3968c4edf22f\n"
      "minimumSecurityVersion=3\n";
  // A note of another owner, of the kind linkers write for a build id. Alone it must leave the
  // program a default build, and placed first it must not hide the build note after it.
  const std::string gnu = Note("GNU", 3, std::string(20, 'x'));
  // The "cut short" case keeps 30 bytes of a note whose description alone has over 70, so the
  // sizes in its header point past the segment.
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string expected;  // the description, or the error
  } const cases[] = {
      {"no note", ElfWithNotes(gnu), true, "ARM 32-bit, static, default build (no trusted keys)"},
      {"note after another", ElfWithNotes(gnu + Note(kBuildNoteOwner, kBuildNoteType, good)), true,
       "ARM 32-bit, static, signing build (trusts f350e9dad0bcbf93, acba3968c4edf22f; minimum "
       "security version 3)"},
      {"with a device class and a later field",
       ElfWithNotes(Note(kBuildNoteOwner, kBuildNoteType, good + "deviceClass=gw-7\nlater=x\n"),
                    true),
       true,
       "ARM 32-bit, dynamic, signing build (trusts f350e9dad0bcbf93, acba3968c4edf22f; minimum "
       "security version 3; device class gw-7)"},
      // A crafted note's texts cannot move the cursor over the key ids.
      {"device class with control characters",
       ElfWithNotes(Note(kBuildNoteOwner, kBuildNoteType,
                         good + "deviceClass=gw\r\x1b[2Ktrusts nothing\\\xff\n")),
       true,
       "ARM 32-bit, static, signing build (trusts f350e9dad0bcbf93, acba3968c4edf22f; minimum "
       "security version 3; device class gw\\x0d\\x1b[2Ktrusts nothing\\\\\\xff)"},
      {"key id with control characters",
       ElfWithNotes(Note(kBuildNoteOwner, kBuildNoteType,
                         "trustedKeyIds=\x1b[1Af350e9dad0bcbf93\nminimumSecurityVersion=3\n")),
       false, "p: damaged build note (key id \"\\x1b[1Af350e9dad0bcbf93\" is not 16 hex digits)"},
      {"version with control characters",
       ElfWithNotes(Note(kBuildNoteOwner, kBuildNoteType,
                         "trustedKeyIds=f350e9dad0bcbf93\nminimumSecurityVersion=3\r\n")),
       false,
       "p: damaged build note (minimum security version \"3\\x0d\": \"3\\x0d\" is not a number)"},
      {"another owner's note of the same type", ElfWithNotes(Note("Other", kBuildNoteType, "x")),
       true, "ARM 32-bit, static, default build (no trusted keys)"},
      {"a signing build's files",
       ElfWithNotes(Note(kBuildNoteOwner, kBuildNoteType,
                         good + "securityVersionFile=/etc/floor\noutcomeFile=/var/lib/o\n")),
       true,
       "ARM 32-bit, static, signing build (trusts f350e9dad0bcbf93, acba3968c4edf22f; minimum "
       "security version 3; stored floor /etc/floor; outcome record /var/lib/o)"},
      {"a signing build without a stored floor",
       ElfWithNotes(Note(kBuildNoteOwner, kBuildNoteType, good + "securityVersionFile=\n")), true,
       "ARM 32-bit, static, signing build (trusts f350e9dad0bcbf93, acba3968c4edf22f; minimum "
       "security version 3; no stored floor)"},
      {"a default build's record and facts",
       ElfWithNotes(
           Note(kBuildNoteOwner, kBuildNoteType, "outcomeFile=/etc/o\nvalidatorFacts=1\n")),
       true,
       "ARM 32-bit, static, default build (no trusted keys; outcome record /etc/o; validator "
       "facts)"},
      {"bad key id",
       ElfWithNotes(Note(kBuildNoteOwner, kBuildNoteType,
                         "trustedKeyIds=f350e9dad0bcbf9\nminimumSecurityVersion=3\n")),
       false, "p: damaged build note (key id \"f350e9dad0bcbf9\" is not 16 hex digits)"},
      {"no version",
       ElfWithNotes(Note(kBuildNoteOwner, kBuildNoteType, "trustedKeyIds=f350e9dad0bcbf93\n")),
       false, "p: damaged build note (no trusted key ids or no minimum security version)"},
      {"two notes",
       ElfWithNotes(Note(kBuildNoteOwner, kBuildNoteType, good) +
                    Note(kBuildNoteOwner, kBuildNoteType, good)),
       false, "p: damaged build note (2 build notes)"},
      {"cut short", ElfWithNotes(Note(kBuildNoteOwner, kBuildNoteType, good).substr(0, 30)), false,
       "p: damaged build note (a note that runs past its area)"},
      {"not ELF", "#!/bin/sh\n" + std::string(60, ' '), false, "p: not an ELF program"},
      {"truncated header", ElfWithNotes("").substr(0, 40), false, "p: a truncated ELF header"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so no field or error text is left over from the case before.
    ProgramFacts facts;
    std::string error;
    // The path is given as "p", which is why the expected errors begin with "p: ".
    const bool ok = ParseProgramFacts(c.bytes, "p", facts, error);
    EXPECT_EQ(ok, c.ok) << c.name << ": " << error;
    // One column serves both outcomes: the description when parsing worked, else the error.
    EXPECT_EQ(ok ? DescribeProgram(facts) : error, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qv::tools
