// The signing commands of upgrade-package, run as a user runs them, and
// cross-checked with the openssl command: keys and signatures made by either
// side are accepted by the other.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sodium/crypto_hash_sha256.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "testsupport/package_bytes.h"
#include "testsupport/program_run.h"
#include "testsupport/scoped_temp_dir.h"

namespace qv::tools {
namespace {

using qv::testsupport::BuildPackageBytes;
using qv::testsupport::FixInnerDigest;
using qv::testsupport::InnerHeaderOffset;
using qv::testsupport::PatternBytes;
using qv::testsupport::ProgramOutput;
using qv::testsupport::ReadFileBytes;
using qv::testsupport::WriteFileBytes;
using namespace std::string_literals;

// Each test starts with p.pkg, an unsigned package of two inner files and 1924 bytes, in a
// temporary directory of its own. The programs run inside that directory, so the tests name files
// without a path and the expected messages can be written out in full. `package` keeps the
// unsigned bytes, both to restore p.pkg and to tell where a signature block begins.
class SigningCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // directory.
    ASSERT_FALSE(dir.Path().empty());
    package = BuildPackageBytes({PatternBytes(1500, 1), PatternBytes(40, 2)});
    Write("p.pkg", package);
  }

  ProgramOutput Run(const std::vector<std::string>& arguments) {
    return qv::testsupport::RunProgram(UPGRADE_PACKAGE_PATH, arguments, dir.Path());
  }
  ProgramOutput Openssl(const std::vector<std::string>& arguments) {
    return qv::testsupport::RunProgram(OPENSSL_PATH, arguments, dir.Path());
  }

  // The assertion ends only this helper, not the test that called it; the test is marked failed
  // but goes on.
  void Write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(WriteFileBytes(dir.File(name), bytes)) << name;
  }
  // Returns a value, so it cannot use ASSERT_TRUE, which needs a void function. After a failed
  // read the test carries on with whatever `bytes` holds.
  std::string Read(const std::string& name) {
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(dir.File(name), bytes)) << name;
    return bytes;
  }
  // Names of all files in the directory. Tests compare the list to show that a run left no
  // temporary file or half-made output behind. It is sorted because readdir promises no order.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    DIR* directory = ::opendir(dir.Path().c_str());
    // If the directory cannot be opened the condition is null at once, and the result is an empty
    // list rather than a crash.
    while (const dirent* entry = directory ? ::readdir(directory) : nullptr) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    if (directory) ::closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Makes the private key `name` and the public key `name`.pub; this holds for names without the
  // ending .pem, which keygen treats differently.
  void Keygen(const std::string& name) {
    const ProgramOutput result = Run({"keygen", name});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  }
  // The key id of a public key file, worked out apart from the tool: the
  // raw key from the openssl command, hashed with libsodium's SHA-256.
  std::string KeyId(const std::string& publicKey) {
    const ProgramOutput der = Openssl({"pkey", "-pubin", "-in", publicKey, "-outform", "DER"});
    // An Ed25519 public key in DER is 44 bytes: a fixed prefix of 12, then the 32 raw key bytes,
    // which is why the hash below starts at offset 12.
    EXPECT_EQ(der.standardOutput.size(), 44u) << publicKey;
    // The expectation above does not stop the function, so this return keeps the hash from reading
    // past the end of a short output.
    if (der.standardOutput.size() != 44) return "";
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest,
                       reinterpret_cast<const unsigned char*>(der.standardOutput.data()) + 12, 32);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    // The key id is the first 8 bytes of the hash, written as 16 lower-case digits. A byte 0xa7
    // gives 'a' from its high half (10) and '7' from its low half.
    for (int i = 0; i < 8; ++i) {
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 15];
    }
    return hex;
  }
  // Compares both output streams in full, so an empty `err` also asserts that no warning was
  // printed. `arguments` must not be empty, since its first element labels the failures.
  void ExpectRun(const std::vector<std::string>& arguments, int status, const std::string& out,
                 const std::string& err) {
    const ProgramOutput result = Run(arguments);
    EXPECT_EQ(result.exitStatus, status) << arguments[0] << ": " << result.standardError;
    EXPECT_EQ(result.standardOutput, out) << arguments[0];
    EXPECT_EQ(result.standardError, err) << arguments[0];
  }

  qv::testsupport::ScopedTempDir dir;
  std::string package;
};

// Checks the key pair against openssl, then the two ways in which keygen can meet a file that
// exists: the private key's name is taken, or only the public key's.
TEST_F(SigningCommandsTest, KeygenWritesKeysOpensslReadsAndNeverOverwrites) {
  Keygen("k");
  struct stat status {};
  ASSERT_EQ(::stat(dir.File("k").c_str(), &status), 0);
  // The mask strips the file type from st_mode and leaves the permission bits: the private key is
  // for its owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const ProgramOutput derived = Openssl({"pkey", "-in", "k", "-pubout"});
  ASSERT_EQ(derived.exitStatus, 0) << derived.standardError;
  // The public key file must match openssl's output byte for byte, not merely describe the same
  // key.
  EXPECT_EQ(derived.standardOutput, Read("k.pub"));

  const std::string privateKey = Read("k");
  ExpectRun({"keygen", "k"}, 1, "",
            "upgrade-package: k already exists; keygen never overwrites a key\n");
  EXPECT_EQ(Read("k"), privateKey);
  // A public key in the way stops keygen before it writes the private key.
  Write("j.pub", "x");
  ExpectRun({"keygen", "j"}, 1, "",
            "upgrade-package: j.pub already exists; keygen never overwrites a key\n");
  // The list has no "j": the refused run left no private key without its public half.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"j.pub", "k", "k.pub", "p.pkg"}));
}

// Goes both ways with one openssl key: the tool signs and openssl verifies, then openssl signs and
// the tool attaches. Both ways must end in the same package bytes.
TEST_F(SigningCommandsTest, OurSignaturesVerifyWithOpensslAndOpensslsWithOurs) {
  ASSERT_EQ(Openssl({"genpkey", "-algorithm", "ed25519", "-out", "o.pem"}).exitStatus, 0);
  // The tool warns of a private key that others can read, and the empty standard error expected
  // below would not hold with such a warning.
  ASSERT_EQ(::chmod(dir.File("o.pem").c_str(), 0600), 0);
  ASSERT_EQ(Openssl({"pkey", "-in", "o.pem", "-pubout", "-out", "o.pub"}).exitStatus, 0);

  // Our sign with OpenSSL's key; OpenSSL checks the signature in the block.
  const ProgramOutput signedRun = Run({"sign", "--key", "o.pem", "--security-version", "9",
                                       "--device-class", "acme-gw200", "p.pkg"});
  ASSERT_EQ(signedRun.exitStatus, 0) << signedRun.standardError;
  EXPECT_EQ(signedRun.standardError, "");
  const std::string signedPackage = Read("p.pkg");
  // A block is 85 bytes, of which 84 are signed and the last is the signature count, plus 72 for
  // each signature: a key id of 8 and a signature of 64. One signature makes 157.
  ASSERT_EQ(signedPackage.size(), package.size() + 85 + 72);
  // Skips the 85 leading bytes and the 8 of the key id to reach the raw signature, which is the
  // form openssl takes.
  Write("sig", signedPackage.substr(package.size() + 85 + 8, 64));
  // No version or class is given here: signing-message takes both from the block that sign has
  // just written.
  const ProgramOutput message = Run({"signing-message", "p.pkg"});
  ASSERT_EQ(message.exitStatus, 0) << message.standardError;
  ASSERT_EQ(message.standardOutput.size(), 84u);
  // The message is the block without its count byte and entries. That is why a signature can be
  // added later without spoiling the earlier ones.
  EXPECT_EQ(message.standardOutput, signedPackage.substr(package.size(), 84));
  Write("msg", message.standardOutput);
  // Ed25519 signs the message itself and not a digest of it, hence -rawin.
  const ProgramOutput check = Openssl({"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", "o.pub",
                                       "-in", "msg", "-sigfile", "sig"});
  EXPECT_EQ(check.exitStatus, 0) << check.standardOutput << check.standardError;

  // OpenSSL signs the message; attached, it makes the very same block,
  // since Ed25519 signatures are deterministic.
  ASSERT_EQ(Openssl({"pkeyutl", "-sign", "-rawin", "-inkey", "o.pem", "-in", "msg", "-out", "osig"})
                .exitStatus,
            0);
  // Back to the unsigned package, so that attach-signature has to build the whole block itself and
  // the comparison below covers every byte of it.
  Write("p.pkg", package);
  const ProgramOutput attached =
      Run({"attach-signature", "--public-key", "o.pub", "--signature", "osig", "--security-version",
           "9", "--device-class", "acme-gw200", "p.pkg"});
  ASSERT_EQ(attached.exitStatus, 0) << attached.standardError;
  EXPECT_EQ(Read("p.pkg"), signedPackage);
  // The minimum equals the package's version: 9 is accepted for 9, since only a lower version is
  // refused.
  const ProgramOutput verified = Run(
      {"verify", "--format-only", "--public-key", "o.pub", "--min-security-version", "9", "p.pkg"});
  EXPECT_EQ(verified.exitStatus, 0) << verified.standardError;
  EXPECT_NE(verified.standardOutput.find("signature verified: key id " + KeyId("o.pub") +
                                         " (o.pub), security version 9"),
            std::string::npos)
      << verified.standardOutput;
}

// Follows one block from its first signature to the limit of four, through sign, --append and
// attach-signature, and then shows what is refused on a full block and what --replace does to it.
TEST_F(SigningCommandsTest, AppendAndAttachRoundTripsRotateKeys) {
  // Four keys fill the block; the fifth is the one that finds no room.
  for (const char* name : {"k1", "k2", "k3", "k4", "k5"}) Keygen(name);
  // The same payloads as in p.pkg, so that create and sign can be compared byte by byte further
  // down.
  Write("in0", PatternBytes(1500, 1));
  Write("in1", PatternBytes(40, 2));
  const ProgramOutput created =
      Run({"create", "--allow-uninstallable", "--key", "k1", "--security-version", "3",
           "--device-class", "acme-gw200", "c.pkg", "in0", "in1"});
  // The sizes add up as 1924 bytes of package, 85 of block and 72 for one signature: 2081.
  EXPECT_EQ(created.standardOutput,
            "Wrote c.pkg: 2 inner files, 2081 bytes (1924 without its signature block), signed: "
            "security "
            "version 3, device class acme-gw200, key id " +
                KeyId("k1.pub") + "\n");
  ASSERT_EQ(Run({"sign", "--key", "k1", "--security-version", "3", "--device-class", "acme-gw200",
                 "p.pkg"})
                .exitStatus,
            0);
  // Neither a version nor a class is given with --append; the output shows that both came from the
  // block.
  const ProgramOutput appended = Run({"sign", "--append", "--key", "k2", "p.pkg"});
  ASSERT_EQ(appended.exitStatus, 0) << appended.standardError;
  EXPECT_EQ(appended.standardOutput,
            "Added to p.pkg: security version 3, device class acme-gw200, 2 signatures (key ids " +
                KeyId("k1.pub") + ", " + KeyId("k2.pub") + ")\n");
  // Either key alone is trusted enough: that is what a rotation needs.
  for (const char* key : {"k1.pub", "k2.pub"}) {
    EXPECT_EQ(Run({"verify", "--format-only", "--public-key", key, "p.pkg"}).exitStatus, 0) << key;
  }
  // An external signature goes to the same block, at the block's version.
  const ProgramOutput message = Run({"signing-message", "--output", "msg", "p.pkg"});
  ASSERT_EQ(message.exitStatus, 0) << message.standardError;
  EXPECT_EQ(
      message.standardOutput,
      "Wrote msg: the signing message of p.pkg (security version 3, device class acme-gw200)\n");
  ASSERT_EQ(Openssl({"pkeyutl", "-sign", "-rawin", "-inkey", "k3", "-in", "msg", "-out", "sig"})
                .exitStatus,
            0);
  // No version or class is given here either: the message was made from the block, so the
  // signature fits the fields the block already has.
  ExpectRun({"attach-signature", "--public-key", "k3.pub", "--signature", "sig", "p.pkg"}, 0,
            "Attached to p.pkg: key id " + KeyId("k3.pub") +
                ", security version 3, device class acme-gw200; the block holds 3 signatures\n",
            "");
  ASSERT_EQ(Run({"sign", "--append", "--key", "k4", "p.pkg"}).exitStatus, 0);

  const ProgramOutput info = Run({"info", "--json", "p.pkg"});
  ASSERT_EQ(info.exitStatus, 0) << info.standardError;
  const auto signature = nlohmann::json::parse(info.standardOutput)["signature"];
  EXPECT_EQ(signature["sound"], true);
  EXPECT_EQ(signature["securityVersion"], 3);
  // The covered length is that of the package alone, 1924, however many signatures follow it.
  EXPECT_EQ(signature["coveredLength"], package.size());
  // The ids stand in the order in which the signatures were added, whichever command added them.
  EXPECT_EQ(signature["keyIds"],
            (nlohmann::json{KeyId("k1.pub"), KeyId("k2.pub"), KeyId("k3.pub"), KeyId("k4.pub")}));
  // create signs as sign does: the same package, the same first signature.
  const std::string rotated = Read("p.pkg");
  // The expected bytes are put together from the rotated package: everything up to the count, a
  // count of 1 where the rotated block has 4, and the first entry of 72 bytes.
  EXPECT_EQ(Read("c.pkg"), rotated.substr(0, package.size() + 84) + '\x01' +
                               rotated.substr(package.size() + 85, 72));

  const std::string full = Read("p.pkg");
  // Status 1, not 2: the command line is sound, but the state of the package rules it out. 4 held
  // and 1 more make 5.
  ExpectRun({"sign", "--append", "--key", "k5", "p.pkg"}, 1, "",
            "upgrade-package: p.pkg: the signature block holds 4 signatures; 1 more would pass the "
            "limit of 4\n");
  EXPECT_EQ(Read("p.pkg"), full);
  // Signing anew would drop the four signatures: refused without --replace
  // (the key that signs anew alone is kept).
  ExpectRun({"sign", "--key", "k5", "--key", "k1", "p.pkg"}, 2, "",
            "upgrade-package: sign: p.pkg: its signature block holds signatures of key ids " +
                KeyId("k2.pub") + ", " + KeyId("k3.pub") + ", " + KeyId("k4.pub") +
                ", which a new block would drop: give --append to add to the block, or --replace "
                "to drop them (see upgrade-package sign --help)\n");
  EXPECT_EQ(Read("p.pkg"), full);
  ExpectRun({"sign", "--append", "--replace", "--key", "k5", "p.pkg"}, 2, "",
            "upgrade-package: sign: --append and --replace contradict each other (see "
            "upgrade-package sign --help)\n");
  // With --replace the whole block is replaced, keeping its security version.
  ExpectRun({"sign", "--replace", "--key", "k5", "p.pkg"}, 0,
            "Signed p.pkg: security version 3, device class acme-gw200, 1 signature (key id " +
                KeyId("k5.pub") + ")\n",
            "");
  // Room for exactly one entry: the four old signatures are gone and the file has shrunk, not just
  // its count.
  EXPECT_EQ(Read("p.pkg").size(), package.size() + 85 + 72);
  // The key that signed first is no longer enough, since its signature was dropped with the
  // others.
  EXPECT_EQ(Run({"verify", "--format-only", "--public-key", "k1.pub", "p.pkg"}).exitStatus, 1);
}

// Runs a table of failing commands, each with status 1, and after each checks the packages and the
// directory listing. The last part covers what a successful rewrite must preserve.
TEST_F(SigningCommandsTest, EveryFailedSigningRunLeavesThePackageAsItWas) {
  Keygen("k");
  Keygen("other");
  // Version 0 is accepted when it is given outright. The rows below also see it in messages, where
  // 0 must be printed like any other version.
  ASSERT_EQ(Run({"sign", "--key", "k", "--security-version", "0", "--device-class", "acme-gw200",
                 "p.pkg"})
                .exitStatus,
            0);
  const std::string signedPackage = Read("p.pkg");
  // One byte short, so it fails the length check; bad.sig has the right length and gets as far as
  // the signature check.
  Write("short.sig", std::string(63, 'x'));
  Write("bad.sig", std::string(64, 'x'));
  std::string damaged = signedPackage;
  damaged[200] ^= 1;  // inner file 0's payload, MD5 not repaired
  Write("damaged.pkg", damaged);
  Write("unsigned.pkg", package);
  // Begins with the block's magic, so the bytes are taken for a block and called malformed rather
  // than for no signature at all.
  Write("garbage.pkg", package + "QVSIGN02 and then nonsense");
  // A mode that differs from common defaults, so the check at the end can tell a kept mode from
  // one newly assigned. It must be set before the first rewrite.
  ASSERT_EQ(::chmod(dir.File("p.pkg").c_str(), 0640), 0);

  struct Row {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The rows go from faults of the key through faults of the package and its block to faults of a
  // signature from outside. In the last one even --force does not let the message replace the
  // package itself.
  const std::vector<Row> rows = {
      {{"sign", "--key", "k.pub", "p.pkg"},
       "private key k.pub: not a PKCS#8 private key (found a PEM \"PUBLIC KEY\" block)"},
      {{"sign", "--key", "missing", "p.pkg"},
       "Couldn't open key file missing: error: No such file or directory"},
      {{"sign", "--key", "k", "--key", "k", "p.pkg"},
       "private key k (key id " + KeyId("k.pub") + ") is given twice"},
      {{"sign", "--key", "k", "damaged.pkg"},
       "damaged.pkg: Header MD5 check failed (inner file 0): the MD5 digest over inner file 0's "
       "header and payload does not match the one its header holds"},
      {{"sign", "--append", "--key", "other", "unsigned.pkg"},
       "unsigned.pkg: No signature (sign without --append makes a block)"},
      {{"sign", "--append", "--key", "other", "garbage.pkg"},
       "garbage.pkg: Malformed signature block (sign without --append replaces the block)"},
      {{"sign", "--append", "--key", "k", "p.pkg"},
       "p.pkg: key id " + KeyId("k.pub") + " has already signed the package"},
      {{"attach-signature", "--public-key", "other.pub", "--signature", "short.sig", "p.pkg"},
       "signature file short.sig holds 63 bytes; an Ed25519 signature is 64 raw bytes"},
      {{"attach-signature", "--public-key", "other.pub", "--signature", "bad.sig", "p.pkg"},
       "bad.sig is not a signature by other.pub of the signing message of p.pkg with security "
       "version 0 and device class acme-gw200"},
      {{"attach-signature", "--public-key", "other.pub", "--signature", "bad.sig",
        "--security-version", "1", "--device-class", "acme-gw200", "p.pkg"},
       "p.pkg: its signature block has security version 0, not 1 (--replace makes a new block)"},
      {{"signing-message", "--output", "p.pkg", "--force", "p.pkg"},
       "p.pkg is the package; the message is never written onto it"},
  };
  // Taken once the inputs are all written, so a difference in the loop can only be a file that a
  // failed run left behind or removed.
  const std::vector<std::string> entries = Entries();
  for (const Row& row : rows) {
    const ProgramOutput result = Run(row.arguments);
    EXPECT_EQ(result.exitStatus, 1) << row.error;
    EXPECT_EQ(result.standardError, "upgrade-package: " + row.error + "\n");
    // All three packages are compared after every row, not only the one the row names.
    EXPECT_EQ(Read("p.pkg"), signedPackage) << row.error;
    EXPECT_EQ(Read("damaged.pkg"), damaged) << row.error;
    EXPECT_EQ(Read("unsigned.pkg"), package) << row.error;
    EXPECT_EQ(Entries(), entries) << row.error;
  }
  // A successful rewrite keeps the package's permissions, and through a
  // symbolic link it replaces the package, not the link.
  ASSERT_EQ(::symlink("p.pkg", dir.File("link.pkg").c_str()), 0);
  // The block holds a signature of k, so signing with another key alone needs --replace. The
  // version and class are kept from that block.
  ASSERT_EQ(Run({"sign", "--replace", "--key", "other", "link.pkg"}).exitStatus, 0);
  struct stat status {};
  // lstat does not follow links. The whole mode is compared, file type included, so p.pkg must be
  // a regular file with mode 0640, while link.pkg must still be a link.
  ASSERT_EQ(::lstat(dir.File("p.pkg").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode, S_IFREG | 0640u);
  ASSERT_EQ(::lstat(dir.File("link.pkg").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(Run({"verify", "--format-only", "--public-key", "other.pub", "p.pkg"}).exitStatus, 0);
}

// Pins the exact refusal texts of verify, and which of them need a key. The accepting cases after
// the table fix the wording for a verified, an unchecked and an absent signature.
TEST_F(SigningCommandsTest, VerifyRefusesWithTheSigningDevicesTexts) {
  Keygen("k");
  Keygen("other");
  Write("unsigned.pkg", package);
  ASSERT_EQ(Run({"sign", "--key", "k", "--security-version", "2", "--device-class", "acme-gw200",
                 "p.pkg"})
                .exitStatus,
            0);
  const std::string signedPackage = Read("p.pkg");
  // A payload byte changed after signing, its MD5 digest recomputed: only
  // the SHA-256 in the block tells.
  std::string changed = signedPackage;
  std::size_t inner = 0;
  ASSERT_TRUE(InnerHeaderOffset(changed, 1, inner));
  // The inner header is 128 bytes long, so this is the fourth byte of the second inner file's
  // payload.
  changed[inner + 128 + 3] ^= 0x20;
  ASSERT_TRUE(FixInnerDigest(changed, 1));
  Write("changed.pkg", changed);
  // A single zero byte more is enough: the block must end exactly where the file does.
  Write("trailing.pkg", signedPackage + '\0');

  struct Row {
    std::vector<std::string> options;
    std::string file;
    std::string error;
  };
  // The version row asks for 3 of a package of version 2. Its signature is good, so the version is
  // the only thing left to refuse.
  const std::vector<Row> rows = {
      {{"--public-key", "k.pub"}, "unsigned.pkg", "No signature"},
      {{"--public-key", "k.pub"}, "trailing.pkg", "Malformed signature block"},
      {{"--public-key", "k.pub"}, "changed.pkg", "Signed digest does not match the package"},
      {{"--public-key", "other.pub"}, "p.pkg", "No trusted signature"},
      {{"--public-key", "k.pub", "--min-security-version", "3"},
       "p.pkg",
       "Package security version 2 is below the minimum 3"},
      // Without keys a block is not required, but a damaged one is refused.
      {{}, "changed.pkg", "Signed digest does not match the package"},
      {{}, "trailing.pkg", "Malformed signature block"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> arguments = {"verify", "--format-only"};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    arguments.push_back(row.file);
    // Standard output must stay empty for a refused package, so that a script never sees a line
    // that calls it valid.
    ExpectRun(arguments, 1, "", "upgrade-package: " + row.file + ": " + row.error + "\n");
  }
  // One matching key is enough, and it need not be the first: other.pub made no signature here,
  // and the message names k.pub as the key that did.
  ExpectRun(
      {"verify", "--format-only", "--public-key", "other.pub", "--public-key", "k.pub", "p.pkg"}, 0,
      "p.pkg: valid, 2 inner files, 2081 bytes (1924 without its signature block); signature "
      "verified: key id " +
          KeyId("k.pub") + " (k.pub), security version 2, device class acme-gw200\n",
      "");
  // Several packages can be checked in one run, each with its own line. The second has no block
  // and still passes, because no key was asked for.
  ExpectRun({"verify", "--format-only", "p.pkg", "unsigned.pkg"}, 0,
            "p.pkg: valid, 2 inner files, 2081 bytes (1924 without its signature block); signature "
            "block sound: security version 2, "
            "device class acme-gw200, key id " +
                KeyId("k.pub") +
                " (not checked against a key)\nunsigned.pkg: valid, 2 inner files, 1924 bytes; "
                "no signature block\n",
            "");
  // Refused as a usage error before the package is judged, although its version 2 would satisfy
  // the minimum of 1.
  ExpectRun({"verify", "--format-only", "--min-security-version", "1", "p.pkg"}, 2, "",
            "upgrade-package: verify: --min-security-version needs --public-key: the version "
            "counts only once a trusted signature has verified (see upgrade-package verify "
            "--help)\n");
}

// Keys as makers hold them: encrypted PKCS#8 with the passphrase from each
// --passin source, and a key on standard input.
TEST_F(SigningCommandsTest, EncryptedKeysAndKeysOnStandardInputSign) {
  ASSERT_EQ(Openssl({"genpkey", "-algorithm", "ed25519", "-aes-256-cbc", "-pass", "pass:hunter2",
                     "-out", "e.pem"})
                .exitStatus,
            0);
  // Without this mode a warning about readable keys could join the standard error.
  ASSERT_EQ(::chmod(dir.File("e.pem").c_str(), 0600), 0);
  ASSERT_EQ(Openssl({"pkey", "-in", "e.pem", "-passin", "pass:hunter2", "-pubout", "-out", "e.pub"})
                .exitStatus,
            0);
  // Ends in a newline that is not part of the passphrase, so the file: source must drop it. The
  // rows below do the same with a newline on descriptor 0 and with "\r\n" on standard input.
  Write("pw", "hunter2\n");
  ::setenv("QV_TEST_PASSPHRASE", "hunter2", 1);
  const std::string signedLine =
      "Signed p.pkg: security version 3, device class acme-gw200, 1 signature (key id " +
      KeyId("e.pub") + ")\n";
  // The arguments that the accepted and the refused rows share, placed after each row's own
  // options.
  const std::vector<std::string> tail = {"--security-version", "3", "--device-class", "acme-gw200",
                                         "p.pkg"};
  struct Source {
    std::vector<std::string> options;
    std::string input;
  };
  // Each row has exactly four options, because the loop uses the fourth as the label of a failure.
  // In the last row the key takes standard input, so the passphrase has to come from elsewhere.
  const std::vector<Source> sources = {
      {{"--key", "e.pem", "--passin", "pass:hunter2"}, ""},
      {{"--key", "e.pem", "--passin", "env:QV_TEST_PASSPHRASE"}, ""},
      {{"--key", "e.pem", "--passin", "file:pw"}, ""},
      {{"--key", "e.pem", "--passin", "fd:0"}, "hunter2\n"},
      {{"--key", "e.pem", "--passin", "stdin"}, "hunter2\r\n"},
      {{"--key", "-", "--passin", "file:pw"}, Read("e.pem")},
  };
  for (const Source& source : sources) {
    // Unsigned again each time. Otherwise the block of the previous row would be there, and the
    // run would replace a block instead of making one.
    Write("p.pkg", package);
    std::vector<std::string> arguments = {"sign"};
    arguments.insert(arguments.end(), source.options.begin(), source.options.end());
    arguments.insert(arguments.end(), tail.begin(), tail.end());
    const ProgramOutput run = qv::testsupport::RunProgramWithInput(UPGRADE_PACKAGE_PATH, arguments,
                                                                   source.input, dir.Path());
    EXPECT_EQ(run.exitStatus, 0) << source.options[3] << ": " << run.standardError;
    EXPECT_EQ(run.standardOutput, signedLine) << source.options[3];
  }
  Keygen("k");
  Write("p.pkg", package);
  // An unencrypted key on standard input needs no --passin, and no passphrase is asked for.
  const ProgramOutput plain = qv::testsupport::RunProgramWithInput(
      UPGRADE_PACKAGE_PATH,
      {"sign", "--key", "-", "--security-version", "3", "--device-class", "acme-gw200", "p.pkg"},
      Read("k"), dir.Path());
  EXPECT_EQ(plain.exitStatus, 0) << plain.standardError;
  EXPECT_EQ(plain.standardError, "") << "standard input has no mode to warn of";

  Write("p.pkg", package);
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--key", "e.pem"},
       "upgrade-package: private key e.pem is encrypted: standard input is not a terminal, so it "
       "is not asked for: give --passin SOURCE\n"},
      {{"--key", "e.pem", "--passin", "pass:hunter3"},
       "upgrade-package: private key e.pem cannot be decrypted: a wrong passphrase, or a damaged "
       "key\n"},
      {{"--key", "e.pem", "--passin", "env:QV_NOT_SET"},
       "upgrade-package: private key e.pem is encrypted: --passin env:QV_NOT_SET: the environment "
       "variable QV_NOT_SET is not set\n"},
  };
  for (const auto& [options, error] : refused) {
    std::vector<std::string> arguments = {"sign"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), tail.begin(), tail.end());
    const ProgramOutput run = Run(arguments);
    EXPECT_EQ(run.exitStatus, 1) << error;
    // Compares from the start of the message about the key onwards. If that message is missing,
    // find gives npos and substr throws, so the test fails.
    EXPECT_EQ(run.standardError.substr(run.standardError.find("upgrade-package: private")), error);
    // Neither the right passphrase nor the wrong one may appear in a message; "hunter" is common
    // to both.
    EXPECT_EQ(run.standardError.find("hunter"), std::string::npos);
  }
  // Standard input can be read only once, so the key and its passphrase cannot both come from it.
  // This shows in the options alone, hence status 2.
  ExpectRun({"sign", "--key", "-", "--passin", "stdin", "--security-version", "3", "--device-class",
             "acme-gw200", "p.pkg"},
            2, "",
            "upgrade-package: sign: --key - and --passin stdin both read standard input: give the "
            "passphrase another way (see upgrade-package sign --help)\n");
  ExpectRun({"sign", "--key", "-", "--key", "-", "p.pkg"}, 2, "",
            "upgrade-package: sign: --key - is given twice (standard input holds one key) (see "
            "upgrade-package sign --help)\n");
  // The refused rows and both usage errors have left the package without a block.
  EXPECT_EQ(Read("p.pkg"), package);
}

// A private key of another algorithm is refused with its algorithm named,
// and the package is left as it was.
TEST_F(SigningCommandsTest, PrivateKeyOfAnotherAlgorithmIsNamed) {
  // Each row gives the genpkey options for one algorithm and the words the error must use for it.
  // X25519 and Ed448 are the close relatives that must not pass for Ed25519.
  const struct {
    std::vector<std::string> genpkey;
    const char* named;
  } cases[] = {
      {{"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}, "an RSA key"},
      {{"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, "an EC key (ECDSA)"},
      {{"-algorithm", "X25519"}, "an X25519 key"},
      {{"-algorithm", "ED448"}, "an Ed448 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> genpkey = {"genpkey"};
    genpkey.insert(genpkey.end(), c.genpkey.begin(), c.genpkey.end());
    // Each round overwrites the same file, so the expected message differs only in the algorithm's
    // name.
    genpkey.insert(genpkey.end(), {"-out", "other.pem"});
    ASSERT_EQ(Openssl(genpkey).exitStatus, 0);
    // Set again after each key is made, since the whole of standard error is compared and a
    // warning about the mode would break the match.
    ASSERT_EQ(::chmod(dir.File("other.pem").c_str(), 0600), 0);
    ExpectRun({"sign", "--key", "other.pem", "--security-version", "3", "--device-class",
               "acme-gw200", "p.pkg"},
              1, "",
              "upgrade-package: private key other.pem: "s + c.named + ", not an Ed25519 key\n");
  }
  EXPECT_EQ(Read("p.pkg"), package);
}

// The readable key draws a warning only: the run still succeeds and the warning is all that
// standard error holds.
TEST_F(SigningCommandsTest, PrivateKeyReadableByOthersIsWarnedAbout) {
  Keygen("k");
  ASSERT_EQ(::chmod(dir.File("k").c_str(), 0644), 0);
  const ProgramOutput result = Run(
      {"sign", "--key", "k", "--security-version", "1", "--device-class", "acme-gw200", "p.pkg"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardError,
            "upgrade-package: warning: private key k can be read by group or others (mode 0644); "
            "restrict it with chmod 600\n");
}

// An existing output file is kept unless --force is given. The message then written is taken apart
// field by field, which makes this the place that pins its layout.
TEST_F(SigningCommandsTest, SigningMessageOutputIsNeverClobberedWithoutForce) {
  Write("msg", "keep");
  ExpectRun({"signing-message", "--security-version", "1", "--device-class", "acme-gw200",
             "--output", "msg", "p.pkg"},
            1, "",
            "upgrade-package: msg already exists; it is not overwritten (--force replaces it)\n");
  EXPECT_EQ(Read("msg"), "keep");
  // The refused run asked for version 1 and this one asks for 7, so the bytes checked below can
  // only come from this run.
  ASSERT_EQ(Run({"signing-message", "--output", "msg", "--force", "--security-version", "7",
                 "--device-class", "acme-gw200", "p.pkg"})
                .exitStatus,
            0);
  const std::string message = Read("msg");
  ASSERT_EQ(message.size(), 84u);
  EXPECT_EQ(message.substr(0, 8), "QVSIGN02");
  // The version takes bytes 48 to 51, most significant byte first. The length is passed to
  // std::string because the text begins with zero bytes, which would otherwise end it at once.
  EXPECT_EQ(message.substr(48, 4), std::string("\0\0\0\x07", 4));
  // The class takes the remaining 32 bytes: 10 characters and 22 zero bytes of padding.
  EXPECT_EQ(message.substr(52), "acme-gw200" + std::string(22, '\0'));
  // No temporary file is left beside the message, neither by the refused run nor by the one that
  // replaced it.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"msg", "p.pkg"}));
}

// Looks for each signing command in the general help, then asks each for its own.
TEST_F(SigningCommandsTest, HelpListsTheSigningCommands) {
  const ProgramOutput help = Run({"--help"});
  for (const char* command : {"keygen KEY", "sign --key KEY PACKAGE", "signing-message PACKAGE",
                              "attach-signature --public-key PUB --signature SIG --signing-message "
                              "MSG PACKAGE"}) {
    EXPECT_NE(help.standardOutput.find(command), std::string::npos) << command;
  }
  for (const char* command : {"keygen", "sign", "signing-message", "attach-signature"}) {
    // Run without the arguments a command otherwise requires: help has to be answered before they
    // are found missing, as RunSign does for sign.
    EXPECT_EQ(Run({command, "--help"}).exitStatus, 0) << command;
  }
}

// An ending of .pem is exchanged for .pub; other names get .pub added. A directory in the name is
// kept.
TEST_F(SigningCommandsTest, KeygenNamesThePublicKeyBesideThePrivateOne) {
  ASSERT_EQ(::mkdir(dir.File("keys").c_str(), 0700), 0);
  // The last row is the edge case: taking .pem away would leave no name at all, so the ending is
  // added to the whole and gives .pem.pub.
  const std::pair<const char*, const char*> cases[] = {
      {"release.pem", "release.pub"},
      {"keys/device.pem", "keys/device.pub"},
      {"plain", "plain.pub"},
      {"keys/.pem", "keys/.pem.pub"},
  };
  for (const auto& [key, pub] : cases) {
    SCOPED_TRACE(key);
    const ProgramOutput result = Run({"keygen", key});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // rfind with position 0 matches only at the very start, so this tests a prefix. The key id
    // that follows is not fixed and is left out of the comparison.
    EXPECT_EQ(result.standardOutput.rfind("Wrote "s + key + " (private key, keep it secret) and " +
                                              pub + " (public key), key id ",
                                          0),
              0u)
        << result.standardOutput;
    const ProgramOutput derived = Openssl({"pkey", "-in", key, "-pubout"});
    EXPECT_EQ(derived.standardOutput, Read(pub));
  }
  // The ending was exchanged, not added to: the longer name must not exist as well.
  EXPECT_FALSE(::access(dir.File("release.pem.pub").c_str(), F_OK) == 0);
  ExpectRun({"keygen", "release.pem"}, 1, "",
            "upgrade-package: release.pem already exists; keygen never overwrites a key\n");
}

// The security version is the one given, else that of the block replaced
// or added to; never 0 by default.
TEST_F(SigningCommandsTest, SecurityVersionIsGivenOrKeptNeverAssumed) {
  Keygen("k");
  Keygen("other");
  Write("unsigned.pkg", package);
  ASSERT_EQ(Run({"sign", "--key", "k", "--security-version", "5", "--device-class", "acme-gw200",
                 "p.pkg"})
                .exitStatus,
            0);
  const std::string fiveSigned = Read("p.pkg");
  // The middle part that the messages of three commands share; each row adds its own command name
  // before and after it.
  const std::string none =
      " has no signature block to take it from: give --security-version V (see upgrade-package ";
  // All rows are usage errors. Some name files that do not exist, such as the message "m", so the
  // options have to be judged before those files are opened.
  const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
      {{"create", "--key", "k", "out.pkg", "in"},
       "create: --key needs --security-version V and --device-class NAME: a new signature block "
       "has no version to keep (none is assumed), and the device class is the one the package "
       "is for (1 to 32 characters of A-Z, a-z, 0-9, '.', '_' and '-') (see upgrade-package "
       "create --help)"},
      {{"create", "--key", "k", "--device-class", "acme-gw200", "out.pkg", "in"},
       "create: --key needs --security-version V: a new signature block has no version to keep, "
       "and none is assumed (see upgrade-package create --help)"},
      {{"sign", "--key", "k", "unsigned.pkg"},
       "sign: no --security-version, and unsigned.pkg" + none + "sign --help)"},
      {{"sign"}, "sign: missing --key and PACKAGE (see upgrade-package sign --help)"},
      {{"sign", "unsigned.pkg"}, "sign: missing --key (see upgrade-package sign --help)"},
      {{"signing-message", "--output", "m", "unsigned.pkg"},
       "signing-message: no --security-version, and unsigned.pkg" + none +
           "signing-message --help)"},
      {{"attach-signature", "--public-key", "k.pub", "--signature", "x", "unsigned.pkg"},
       "attach-signature: no --security-version, and unsigned.pkg" + none +
           "attach-signature --help)"},
      {{"attach-signature", "--public-key", "k.pub", "--signature", "x", "--signing-message", "m",
        "--security-version", "1", "--device-class", "acme-gw200", "unsigned.pkg"},
       "attach-signature: --signing-message gives the security version and the device class; "
       "leave out --security-version and --device-class (see upgrade-package attach-signature "
       "--help)"},
  };
  // 64 bytes is the length of a real signature, so its size gives no reason to refuse it and the
  // missing version is what counts.
  Write("x", std::string(64, 'x'));
  Write("in", "payload");
  for (const auto& [arguments, line] : usage) {
    SCOPED_TRACE(line);
    ExpectRun(arguments, 2, "", "upgrade-package: " + line + "\n");
  }
  EXPECT_EQ(Read("unsigned.pkg"), package);
  // Neither "out.pkg" nor "m" is in the list: no refused command began to write its output.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in", "k", "k.pub", "other", "other.pub", "p.pkg",
                                                 "unsigned.pkg", "x"}));

  // Re-signing a version-5 package keeps 5; so do its message and --append.
  ExpectRun({"sign", "--replace", "--key", "other", "p.pkg"}, 0,
            "Signed p.pkg: security version 5, device class acme-gw200, 1 signature (key id " +
                KeyId("other.pub") + ")\n",
            "");
  ExpectRun({"signing-message", "--output", "m", "p.pkg"}, 0,
            "Wrote m: the signing message of p.pkg (security version 5, device class acme-gw200)\n",
            "");
  // Naming the version and class with --append is allowed when they equal the block's.
  ExpectRun({"sign", "--append", "--key", "k", "--security-version", "5", "--device-class",
             "acme-gw200", "p.pkg"},
            0,
            "Added to p.pkg: security version 5, device class acme-gw200, 2 signatures (key ids " +
                KeyId("other.pub") + ", " + KeyId("k.pub") + ")\n",
            "");
  // Back to the block signed by k alone, so that the key "other" is new to it and only the version
  // 6 stands in the way.
  Write("p.pkg", fiveSigned);
  ExpectRun({"sign", "--append", "--key", "other", "--security-version", "6", "--device-class",
             "acme-gw200", "p.pkg"},
            1, "",
            "upgrade-package: p.pkg: its signature block has security version 5, not 6 (sign "
            "without --append makes a new block)\n");
  EXPECT_EQ(Read("p.pkg"), fiveSigned);
  // A block whose package changed since is still read for its version.
  std::string changed = package;
  std::size_t inner = 0;
  ASSERT_TRUE(InnerHeaderOffset(changed, 1, inner));
  // Changes the first payload byte of the second inner file, just past its 128-byte header. The
  // length stays the same, so the old block fits in every field but the digest.
  changed[inner + 128] ^= 1;
  ASSERT_TRUE(FixInnerDigest(changed, 1));
  Write("changed.pkg", changed + fiveSigned.substr(package.size()));
  // No --replace is needed: the old block's one signature is by k, which signs again, so no other
  // key's signature is dropped.
  ExpectRun(
      {"sign", "--key", "k", "changed.pkg"}, 0,
      "Signed changed.pkg: security version 5, device class acme-gw200, 1 signature (key id " +
          KeyId("k.pub") + ")\n",
      "");
}

// An external signer's version comes from the message it signed.
TEST_F(SigningCommandsTest, AttachSignatureTakesTheVersionFromTheSigningMessage) {
  Keygen("k");
  // One inner file instead of two, so its message differs from that of p.pkg in length already and
  // not only in the digest.
  Write("other.pkg", BuildPackageBytes({PatternBytes(10, 3)}));
  ASSERT_EQ(Run({"signing-message", "--security-version", "7", "--device-class", "acme-gw200",
                 "--output", "m", "p.pkg"})
                .exitStatus,
            0);
  ASSERT_EQ(Run({"signing-message", "--security-version", "7", "--device-class", "acme-gw200",
                 "--output", "other.m", "other.pkg"})
                .exitStatus,
            0);
  ASSERT_EQ(
      Openssl({"pkeyutl", "-sign", "-rawin", "-inkey", "k", "-in", "m", "-out", "sig"}).exitStatus,
      0);
  // One byte short of the 84 that a message has.
  Write("short.m", Read("m").substr(0, 83));
  std::string otherDigest = Read("m");
  // Byte 20 lies in the digest, which takes bytes 16 to 47. The magic and the length before it
  // still match, so only the comparison of digests can catch it.
  otherDigest[20] ^= 1;
  Write("digest.m", otherDigest);
  // The rows get further one by one: a message of the wrong size, one with the wrong length field,
  // one with the wrong digest, and at last one that cannot be opened.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"short.m",
       "short.m is not a signing message: signing-message writes 84 bytes beginning with the "
       "block's magic"},
      {"other.m", "other.m is the signing message of a package of " +
                      std::to_string(BuildPackageBytes({PatternBytes(10, 3)}).size()) +
                      " bytes; p.pkg is " + std::to_string(package.size()) +
                      " bytes long (a message of another package, or one made before it changed)"},
      {"digest.m",
       "digest.m holds another SHA-256 than that of p.pkg (a message of another package, or one "
       "made before it changed)"},
      {"missing.m", "Couldn't open signing message missing.m: error: No such file or directory"},
  };
  for (const auto& [message, error] : refused) {
    SCOPED_TRACE(message);
    ExpectRun({"attach-signature", "--public-key", "k.pub", "--signature", "sig",
               "--signing-message", message, "p.pkg"},
              1, "", "upgrade-package: " + error + "\n");
    EXPECT_EQ(Read("p.pkg"), package);
  }
  // The same signature file as in the refused rows, so those were turned down for their message
  // alone. Version 7 and the class are not on the command line; they come from "m".
  ExpectRun({"attach-signature", "--public-key", "k.pub", "--signature", "sig", "--signing-message",
             "m", "p.pkg"},
            0,
            "Attached to p.pkg: key id " + KeyId("k.pub") +
                ", security version 7, device class acme-gw200; the block holds 1 signature\n",
            "");
  // The new block's leading 84 bytes are the message itself, as they must be for the signature to
  // hold.
  EXPECT_EQ(Read("p.pkg").substr(package.size(), 84), Read("m"));
  EXPECT_EQ(Run({"verify", "--format-only", "--public-key", "k.pub", "--min-security-version", "7",
                 "p.pkg"})
                .exitStatus,
            0);
}

// The device class: given, else kept from the block; checked by verify as
// the device checks it, and shown by info.
TEST_F(SigningCommandsTest, DeviceClassIsGivenOrKeptAndChecked) {
  Keygen("k");
  Keygen("other");
  Write("unsigned.pkg", package);
  Write("in", "payload");
  // The rule as the messages quote it; several rows below build their text from it.
  const std::string rule = "1 to 32 characters of A-Z, a-z, 0-9, '.', '_' and '-'";
  // After the missing options come values at the edges of the rule: a space inside, 33 characters
  // where 32 are allowed, the option given twice, and an empty name.
  const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
      {{"create", "--key", "k", "--security-version", "1", "out.pkg", "in"},
       "create: --key needs --device-class NAME: the device class the package is for (" + rule +
           ") (see upgrade-package create --help)"},
      {{"create", "--device-class", "acme-gw200", "out.pkg", "in"},
       "create: --device-class needs --key (see upgrade-package create --help)"},
      {{"sign", "--key", "k", "--security-version", "1", "unsigned.pkg"},
       "sign: no --device-class, and unsigned.pkg has no signature block of version 2 to take it "
       "from: give --device-class NAME (" +
           rule + ") (see upgrade-package sign --help)"},
      {{"sign", "--key", "k", "--security-version", "1", "--device-class", "acme gw200",
        "unsigned.pkg"},
       "sign: --device-class: \"acme gw200\" is not a device class: " + rule +
           " (see upgrade-package sign --help)"},
      {{"sign", "--key", "k", "--security-version", "1", "--device-class", std::string(33, 'a'),
        "unsigned.pkg"},
       "sign: --device-class: \"" + std::string(33, 'a') + "\" is not a device class: " + rule +
           " (see upgrade-package sign --help)"},
      {{"signing-message", "--security-version", "1", "--device-class", "a", "--device-class", "b",
        "unsigned.pkg"},
       "signing-message: --device-class given twice (see upgrade-package signing-message --help)"},
      {{"verify", "--device-class", "", "unsigned.pkg"},
       "verify: --device-class: \"\" is not a device class: " + rule +
           " (see upgrade-package verify --help)"},
  };
  for (const auto& [arguments, line] : usage) {
    SCOPED_TRACE(line);
    ExpectRun(arguments, 2, "", "upgrade-package: " + line + "\n");
  }
  EXPECT_EQ(Read("unsigned.pkg"), package);

  // This class uses all three punctuation marks the rule allows.
  ASSERT_EQ(Run({"sign", "--key", "k", "--security-version", "4", "--device-class",
                 "acme-gw200.v2_b", "p.pkg"})
                .exitStatus,
            0);
  // The block's bytes 52..83 hold the class, padded with NUL bytes, and are signed.
  const std::string block = Read("p.pkg").substr(package.size());
  ASSERT_EQ(block.size(), 85u + 72u);
  EXPECT_EQ(block.substr(0, 8), "QVSIGN02");
  // 15 characters and 17 zero bytes fill the field of 32.
  EXPECT_EQ(block.substr(52, 32), "acme-gw200.v2_b" + std::string(17, '\0'));
  EXPECT_EQ(block[84], '\x01');
  // openssl accepts the signature over bytes 0 to 83, so the class is covered by it: a block with
  // another class would need another signature.
  Write("message", block.substr(0, 84));
  Write("sig", block.substr(85 + 8, 64));
  EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", "k.pub", "-in", "message",
                     "-sigfile", "sig"})
                .exitStatus,
            0);
  // Kept when signed anew; another class refused by --append.
  ExpectRun({"sign", "--replace", "--key", "other", "p.pkg"}, 0,
            "Signed p.pkg: security version 4, device class acme-gw200.v2_b, 1 signature (key id " +
                KeyId("other.pub") + ")\n",
            "");
  const std::string signedPackage = Read("p.pkg");
  ExpectRun({"sign", "--append", "--key", "k", "--device-class", "acme-gw300", "p.pkg"}, 1, "",
            "upgrade-package: p.pkg: its signature block is for device class acme-gw200.v2_b, not "
            "acme-gw300 (sign without --append makes a new block)\n");
  EXPECT_EQ(Read("p.pkg"), signedPackage);

  // verify --device-class: the device's text, in the device's order.
  const std::string otherClass =
      "upgrade-package: p.pkg: Package is for device class acme-gw200.v2_b; this device is "
      "acme-gw300\n";
  ExpectRun({"verify", "--format-only", "--device-class", "acme-gw300", "p.pkg"}, 1, "",
            otherClass);
  // The class is wrong and version 4 is below 9 as well, but the class is what gets reported: it
  // is checked ahead of the version.
  ExpectRun({"verify", "--format-only", "--public-key", "other.pub", "--device-class", "acme-gw300",
             "--min-security-version", "9", "p.pkg"},
            1, "", otherClass);
  // Here the key is wrong too, since k's signature was replaced, and that comes first: the class
  // counts only after a trusted signature is found.
  ExpectRun(
      {"verify", "--format-only", "--public-key", "k.pub", "--device-class", "acme-gw300", "p.pkg"},
      1, "", "upgrade-package: p.pkg: No trusted signature\n");
  // The class asked for is the beginning of the package's class. Names must match in full, so this
  // is refused.
  ExpectRun({"verify", "--format-only", "--device-class", "acme-gw200", "p.pkg"}, 1, "",
            "upgrade-package: p.pkg: Package is for device class acme-gw200.v2_b; this device is "
            "acme-gw200\n");
  ExpectRun({"verify", "--format-only", "--public-key", "other.pub", "--device-class",
             "acme-gw200.v2_b", "p.pkg"},
            0,
            "p.pkg: valid, 2 inner files, 2081 bytes (1924 without its signature block); signature "
            "verified: key id " +
                KeyId("other.pub") +
                " (other.pub), security version 4, device class acme-gw200.v2_b\n",
            "");
  // Asking for a class makes a block necessary, even without a key: the same package passes a
  // plain verify.
  ExpectRun({"verify", "--format-only", "--device-class", "acme-gw200", "unsigned.pkg"}, 1, "",
            "upgrade-package: unsigned.pkg: No signature\n");

  const ProgramOutput info = Run({"info", "p.pkg"});
  EXPECT_NE(info.standardOutput.find("\n  class          acme-gw200.v2_b (device class)\n"),
            std::string::npos)
      << info.standardOutput;
  EXPECT_EQ(nlohmann::json::parse(
                Run({"info", "--json", "p.pkg"}).standardOutput)["signature"]["deviceClass"],
            "acme-gw200.v2_b");
}

// A block of the first version, which devices no longer accept: named as
// such, and signed anew as version 2 with its security version kept.
TEST_F(SigningCommandsTest, FirstVersionBlockIsRefusedAndSignedAnewAsVersionTwo) {
  Keygen("k");
  std::string older = "QVSIGN01";
  // Appends the length as 8 bytes, most significant first; the cast keeps the lowest byte of each
  // shifted value. For 1924, which is 0x0784, the last two bytes are 07 and 84 and the others
  // zero.
  for (int i = 7; i >= 0; --i) older += static_cast<char>(package.size() >> (8 * i));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(package.data()),
                     package.size());
  older.append(reinterpret_cast<const char*>(digest), sizeof digest);
  // Version 6 in four bytes, a count of 1, and 72 filler bytes in place of an entry. There is no
  // class field, so the block has 125 bytes where one of version 2 with a signature has 157. The
  // filler is no real signature; the format is refused before that could matter.
  older += std::string("\0\0\0\x06\x01", 5) + std::string(72, 'x');
  Write("p.pkg", package + older);
  const std::string refusal =
      "upgrade-package: p.pkg: Signature block of an older format (QVSIGN01)\n";
  ExpectRun({"verify", "--format-only", "--public-key", "k.pub", "p.pkg"}, 1, "", refusal);
  ExpectRun({"verify", "--format-only", "p.pkg"}, 1, "", refusal);
  const ProgramOutput info = Run({"info", "p.pkg"});
  // info exits with status 1 for such a block but still describes it on standard output, with its
  // size and the offset at which it begins.
  EXPECT_EQ(info.exitStatus, 1);
  EXPECT_NE(info.standardOutput.find("Signature block (" + std::to_string(older.size()) +
                                     " bytes at offset " + std::to_string(package.size()) +
                                     "): Signature block of an older format (QVSIGN01)\n"),
            std::string::npos)
      << info.standardOutput;
  // Only the class is missed: the version could be taken from the old block, which has no class to
  // offer.
  ExpectRun({"sign", "--key", "k", "p.pkg"}, 2, "",
            "upgrade-package: sign: no --device-class, and p.pkg has no signature block of version "
            "2 to take it from: give --device-class NAME (1 to 32 characters of A-Z, a-z, 0-9, "
            "'.', '_' and '-') (see upgrade-package sign --help)\n");
  // The old block has an entry by an unknown key, yet --replace is not needed. Such a block is not
  // decoded, so CheckNothingDropped finds no key ids in it.
  ExpectRun({"sign", "--key", "k", "--device-class", "acme-gw200", "p.pkg"}, 0,
            "Signed p.pkg: security version 6, device class acme-gw200, 1 signature (key id " +
                KeyId("k.pub") + ")\n",
            "");
  EXPECT_EQ(Read("p.pkg").substr(package.size(), 8), "QVSIGN02");
  // The minimum of 6 shows that the kept version is in the new signed block and not only in the
  // line that sign printed.
  EXPECT_EQ(Run({"verify", "--format-only", "--public-key", "k.pub", "--device-class", "acme-gw200",
                 "--min-security-version", "6", "p.pkg"})
                .exitStatus,
            0);
}

}  // namespace
}  // namespace qv::tools
