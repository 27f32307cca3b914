// Signing with a key in a PKCS#11 token, against a SoftHSM2 token made for
// each test: the tool finds the key by its URI, the token signs, and what
// it wrote verifies with openssl against the public key another program
// read from the token. The token holds the test key trusted-a, so the
// block is also compared byte for byte with the one its key file makes
// (Ed25519 signatures are deterministic).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "testsupport/package_bytes.h"
#include "testsupport/program_run.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/signed_package.h"
#include "testsupport/softhsm_token.h"
#include "tools/upgrade_package/pkcs11_key.h"
#include "tools/upgrade_package/pkcs11_uri.h"

namespace qv::tools {
namespace {

using qv::testsupport::ProgramOutput;
using qv::testsupport::SoftHsmToken;
using qv::testsupport::TestKeyIdHex;
using qv::testsupport::TestKeyPath;
using Strings = std::vector<std::string>;

// The URI names the key but carries no PIN, so each test picks the PIN's source itself: --passin,
// or a query appended to this text. Both names must match what SetUp gives to Create and Import.
constexpr const char* kKey = "pkcs11:token=release;object=fw-key";

// Each test starts with a new directory and token, and with p.pkg holding the unsigned bytes kept
// in `package`. A test that signs p.pkg has to write `package` back before it signs from scratch
// again. The same member is the yardstick for the expected sizes and for "left as it was".
class Pkcs11SigningTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps gtest from running the test body, so the bodies can rely on the
  // token and on p.pkg. The module variable is cleared because tests in one process share the
  // environment: CreateAndAppendTakeTokenKeysAndTheirPins leaves it set, and the "no module"
  // refusal needs it absent.
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    ::unsetenv("UPGRADE_PACKAGE_PKCS11_MODULE");
    std::string error;
    ASSERT_TRUE(token.Create("release", "1234", error)) << error;
    // The id 01 is what id=%01 finds in the create test, so no other imported key may take it.
    ASSERT_TRUE(token.Import(TestKeyPath("trusted-a", true), "fw-key", "01", error)) << error;
    package = qv::testsupport::BuildPackageBytes(
        {"0", "1", "#!/bin/sh\nexit 0\n", qv::testsupport::PatternBytes(1500, 1), "db"});
    Write("p.pkg", package);
  }

  // The tool is given the test's directory, which lets tests pass bare names such as p.pkg while
  // Write and Read reach the same files through dir.File.
  ProgramOutput Run(const Strings& arguments) {
    return qv::testsupport::RunProgram(UPGRADE_PACKAGE_PATH, arguments, dir.Path());
  }
  // sign with the token's key and the block's settings, plus `extra`.
  ProgramOutput SignWithToken(const std::string& key, const Strings& extra) {
    // These settings must stay in step with the first test: its expected report spells them out,
    // and its key-file run repeats them because the two packages are compared byte for byte.
    Strings arguments = {"sign",
                         "--pkcs11-module",
                         SoftHsmToken::ModulePath(),
                         "--key",
                         key,
                         "--security-version",
                         "5",
                         "--device-class",
                         "qv-test-board"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back("p.pkg");
    return Run(arguments);
  }
  // ASSERT leaves only the function it stands in: after a failed write the test counts as failed,
  // but the caller's next line still runs.
  void Write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(qv::testsupport::WriteFileBytes(dir.File(name), bytes)) << name;
  }
  // ASSERT needs a function that returns void, so a failed read is noted with EXPECT and the test
  // goes on with whatever `bytes` holds.
  std::string Read(const std::string& name) {
    std::string bytes;
    EXPECT_TRUE(qv::testsupport::ReadFileBytes(dir.File(name), bytes)) << name;
    return bytes;
  }
  // A private key of another algorithm, made by openssl and imported.
  void ImportGenerated(const std::string& object, const Strings& genpkey) {
    Strings arguments = {"genpkey"};
    arguments.insert(arguments.end(), genpkey.begin(), genpkey.end());
    // openssl is run without the test's directory as an argument, so the output file is named by
    // its dir.File path.
    arguments.insert(arguments.end(), {"-out", dir.File(object + ".pem")});
    const ProgramOutput made = qv::testsupport::RunProgram(OPENSSL_PATH, arguments);
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    std::string error;
    // The id is made from the length of the object name: rsa gives 03, ec gives 02 and ed448 gives
    // 05, all apart from fw-key's 01. A new object needs a name of another length, and one of 2 to
    // 9 characters, to keep a two-digit id of its own.
    ASSERT_TRUE(
        token.Import(dir.File(object + ".pem"), object, "0" + std::to_string(object.size()), error))
        << error;
  }

  qv::testsupport::ScopedTempDir dir;
  SoftHsmToken token;
  std::string package;
};

// The signature is checked by openssl and not by the tool's verify command, so a mistake that
// signing and verifying had in common would still show. The test cuts the block up by fixed
// offsets counted from the end of the unsigned package, which have to change together with the
// block's layout.
TEST_F(Pkcs11SigningTest, TokenSignsWhatOpensslVerifiesWithTheTokensPublicKey) {
  const ProgramOutput signedRun = SignWithToken(kKey, {"--passin", "pass:1234"});
  ASSERT_EQ(signedRun.exitStatus, 0) << signedRun.standardError;
  EXPECT_EQ(signedRun.standardOutput,
            "Signed p.pkg: security version 5, device class qv-test-board, 1 signature (key id " +
                TestKeyIdHex("trusted-a") + ")\n");
  EXPECT_EQ(signedRun.standardError, "");
  const std::string signedPackage = Read("p.pkg");
  // Signing appends 157 bytes: 85, then 72 for the one signature. ASSERT stops the test on another
  // size, since the substr calls below would then cut out the wrong bytes.
  ASSERT_EQ(signedPackage.size(), package.size() + 85 + 72);

  // The public key as pkcs11-tool reads it from the token, as a DER
  // SubjectPublicKeyInfo for openssl.
  std::string pointHex, error;
  ASSERT_TRUE(token.PublicPoint("fw-key", pointHex, error)) << error;
  // The length 12 is given because the header ends in a zero byte, at which a plain C string would
  // stop. With a 32-byte point the whole is 44 bytes: two for the outer tag and length, and the 42
  // (0x2a) that this length announces.
  std::string spki("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  // Two hex digits make one byte of the point, so pointHex must hold an even number of digits and
  // no separators or prefix.
  for (std::size_t i = 0; i < pointHex.size(); i += 2) {
    spki.push_back(static_cast<char>(std::stoi(pointHex.substr(i, 2), nullptr, 16)));
  }
  Write("token.der", spki);
  // The signed message is the first 84 of the 85 bytes; the last of them is not covered by the
  // signature.
  Write("msg", signedPackage.substr(package.size(), 84));
  // Within the 72-byte entry the signature comes after 8 other bytes, and 8 + 64 fills the entry
  // exactly.
  Write("sig", signedPackage.substr(package.size() + 85 + 8, 64));
  // With -rawin openssl takes the message itself and not a digest of it, as Ed25519 needs. The
  // exit status alone tells whether the signature verified.
  const ProgramOutput check = qv::testsupport::RunProgram(
      OPENSSL_PATH, {"pkeyutl", "-verify", "-rawin", "-pubin", "-keyform", "DER", "-inkey",
                     dir.File("token.der"), "-in", dir.File("msg"), "-sigfile", dir.File("sig")});
  EXPECT_EQ(check.exitStatus, 0) << check.standardOutput << check.standardError;

  // The key file of the same key makes the very same block.
  Write("p.pkg", package);
  const ProgramOutput fileRun =
      Run({"sign", "--key", TestKeyPath("trusted-a", true), "--security-version", "5",
           "--device-class", "qv-test-board", "p.pkg"});
  ASSERT_EQ(fileRun.exitStatus, 0) << fileRun.standardError;
  EXPECT_EQ(Read("p.pkg"), signedPackage);
}

// The module from the environment, the PIN from the URI (value or file),
// the key by its id, and both of create and sign --append.
TEST_F(Pkcs11SigningTest, CreateAndAppendTakeTokenKeysAndTheirPins) {
  ::setenv("UPGRADE_PACKAGE_PKCS11_MODULE", SoftHsmToken::ModulePath(), 1);
  Write("v.sh", "#!/bin/sh\nexit 0\n");
  Write("k", "kernel");
  Write("d", "db");
  // The file ends in a newline, as an editor would leave it, while the token's PIN is just 1234:
  // the run succeeds only if the line end is not taken as part of the PIN.
  Write("pin", "1234\n");
  // The key is named by id alone, without its label: %01 decodes to the single byte that SetUp
  // imported as 01. The file's path is part of the URI too, so it goes through the same
  // percent-decoding as any value.
  const ProgramOutput created =
      Run({"create", "--validator", "v.sh", "--kernel", "k", "--database", "d", "--key",
           "pkcs11:token=release;id=%01?pin-source=file:" + dir.File("pin"), "--security-version",
           "4", "--device-class", "qv-test-board", "c.pkg"});
  ASSERT_EQ(created.exitStatus, 0) << created.standardError;
  EXPECT_NE(created.standardOutput.find("key id " + TestKeyIdHex("trusted-a")), std::string::npos)
      << created.standardOutput;

  // trusted-b's file signs first, the token's key is added.
  ASSERT_EQ(Run({"sign", "--key", TestKeyPath("trusted-b", true), "--security-version", "5",
                 "--device-class", "qv-test-board", "p.pkg"})
                .exitStatus,
            0);
  // No security version or device class is given when appending. The report below still shows 5
  // and qv-test-board, which trusted-b's run put into the block.
  const ProgramOutput appended =
      Run({"sign", "--append", "--key", std::string(kKey) + "?pin-value=1234", "p.pkg"});
  ASSERT_EQ(appended.exitStatus, 0) << appended.standardError;
  // The key ids are listed in signing order, so trusted-b stands before the appended trusted-a.
  EXPECT_EQ(appended.standardOutput,
            "Added to p.pkg: security version 5, device class qv-test-board, 2 signatures (key "
            "ids " +
                TestKeyIdHex("trusted-b") + ", " + TestKeyIdHex("trusted-a") + ")\n");
  // Only trusted-a's public key is given, so success shows that the second signature counts even
  // though trusted-b's stands before it.
  const ProgramOutput verified =
      Run({"verify", "--public-key", TestKeyPath("trusted-a", false), "p.pkg"});
  EXPECT_EQ(verified.exitStatus, 0) << verified.standardOutput << verified.standardError;

  // The PIN from standard input.
  Write("p.pkg", package);
  const ProgramOutput fromStdin = qv::testsupport::RunProgramWithInput(
      UPGRADE_PACKAGE_PATH,
      {"sign", "--key", kKey, "--passin", "stdin", "--security-version", "5", "--device-class",
       "qv-test-board", "p.pkg"},
      "1234\n", dir.Path());
  EXPECT_EQ(fromStdin.exitStatus, 0) << fromStdin.standardError;
}

// Each refusal names what was wrong, never shows the PIN, and leaves the
// package as it was.
TEST_F(Pkcs11SigningTest, RefusalsNameWhatWasWrong) {
  // Each object name returns in the URI of one case below. The keys differ from fw-key in
  // algorithm only, so the refusal must come from reading the key's type or curve.
  ImportGenerated("rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  ImportGenerated("ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  ImportGenerated("ed448", {"-algorithm", "ed448"});
  const std::string module = SoftHsmToken::ModulePath();
  struct Case {
    std::string name;
    Strings arguments;  // before PACKAGE
    int status;
    std::string error;
  };
  // The expected texts show the URI without its query, even where the case passes a PIN in it.
  // Cases that must get past the login give the right PIN; "no such token" and "attribute not
  // understood" give none, which shows that they are refused before a PIN is needed. Status 2
  // marks a wrong command line, 1 a failure with the key or module. The ending "file too short" is
  // the dynamic loader's own wording.
  const std::vector<Case> cases = {
      {"no module",
       {"--key", std::string(kKey) + "?pin-value=1234"},
       1,
       "pkcs11:token=release;object=fw-key: no PKCS#11 module: give --pkcs11-module PATH or set "
       "UPGRADE_PACKAGE_PKCS11_MODULE"},
      {"not a module",
       {"--pkcs11-module", "/dev/null", "--key", kKey},
       1,
       "PKCS#11 module /dev/null cannot be loaded: /dev/null: file too short"},
      {"no such token",
       {"--pkcs11-module", module, "--key", "pkcs11:token=other;object=fw-key"},
       1,
       "pkcs11:token=other;object=fw-key: no such token in PKCS#11 module " + module +
           " (its tokens: \"release\")"},
      {"no such object",
       {"--pkcs11-module", module, "--key", "pkcs11:token=release;object=none?pin-value=1234"},
       1,
       "pkcs11:token=release;object=none: no such private key on token \"release\""},
      {"wrong PIN",
       {"--pkcs11-module", module, "--key", std::string(kKey) + "?pin-value=secret-4321"},
       1,
       "pkcs11:token=release;object=fw-key: wrong PIN for token \"release\""},
      {"no PIN and no terminal",
       {"--pkcs11-module", module, "--key", kKey},
       1,
       "pkcs11:token=release;object=fw-key: token \"release\" needs a PIN (pin-value= or "
       "pin-source= in the URI, or --passin): standard input is not a terminal, so it is not "
       "asked for: give --passin SOURCE"},
      {"RSA key",
       {"--pkcs11-module", module, "--key", "pkcs11:token=release;object=rsa?pin-value=1234"},
       1,
       "pkcs11:token=release;object=rsa: the key is an RSA key, not an Ed25519 key"},
      {"EC key",
       {"--pkcs11-module", module, "--key", "pkcs11:token=release;object=ec?pin-value=1234"},
       1,
       "pkcs11:token=release;object=ec: the key is an EC key (ECDSA), not an Ed25519 key"},
      {"Ed448 key",
       {"--pkcs11-module", module, "--key", "pkcs11:token=release;object=ed448?pin-value=1234"},
       1,
       "pkcs11:token=release;object=ed448: the key is an Ed448 key, not an Ed25519 key"},
      {"attribute not understood",
       {"--pkcs11-module", module, "--key", "pkcs11:token=release;object=fw-key;colour=red"},
       1,
       "pkcs11:token=release;object=fw-key;colour=red: the path attribute colour is not "
       "understood (token, manufacturer, model, serial, slot-id, object, id, type are)"},
      {"module in the URI",
       {"--key", std::string(kKey) + "?module-path=/tmp/x.so"},
       1,
       "pkcs11:token=release;object=fw-key: the module is not taken from the URI (module-path): "
       "give --pkcs11-module PATH or set UPGRADE_PACKAGE_PKCS11_MODULE"},
      {"bad passin",
       {"--pkcs11-module", module, "--key", kKey, "--passin", "1234"},
       2,
       "sign: --passin: not a passphrase source; give pass:TEXT, env:VAR, file:PATH, fd:N or "
       "stdin (see upgrade-package sign --help)"},
  };
  // The package is written once, in SetUp, and not between cases: each case has to leave it
  // intact, and the comparison at the end of the loop body confirms that before the next one runs.
  for (const Case& c : cases) {
    Strings arguments = {"sign", "--security-version", "5", "--device-class", "qv-test-board"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    arguments.push_back("p.pkg");
    const ProgramOutput run = Run(arguments);
    EXPECT_EQ(run.exitStatus, c.status) << c.name;
    // Comparing all of standard error, not just a part, also shows that nothing else is printed
    // beside the one line.
    EXPECT_EQ(run.standardError, "upgrade-package: " + c.error + "\n") << c.name;
    // 4321 occurs only in the wrong PIN, secret-4321, so finding it would mean that the PIN was
    // echoed.
    EXPECT_EQ(run.standardError.find("4321"), std::string::npos) << c.name;
    EXPECT_EQ(Read("p.pkg"), package) << c.name;
  }
}

// Tokens SoftHSM2 does not make, from a module of the tests' own: the curve
// as the printable "edwards25519" and the point in an OCTET STRING are
// taken; a token without CKM_EDDSA, without the public key object, or
// whose signature does not verify is refused before anything is written.
TEST(FakeTokenTest, EachTokenFaultIsNamedAndNothingIsWritten) {
  qv::testsupport::ScopedTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string package = qv::testsupport::BuildPackageBytes(
      {"0", "1", "#!/bin/sh\nexit 0\n", qv::testsupport::PatternBytes(300, 1), "db"});
  const std::string key = "pkcs11:token=fake;object=fw-key?pin-value=1234";
  // One run per behaviour of the fake module, which is told its mode through QV_FAKE_PKCS11_MODE;
  // the tool's process passes the variable on by inheriting the environment.
  struct Mode {
    const char* mode;
    int status;
    std::string error;  // how standard error begins
  };
  // The bad-signature text stops at "(key id " because the id that follows is not spelled out
  // here. It begins with p.pkg, unlike the two before it, which name only the key.
  const Mode modes[] = {
      {"good", 0, ""},
      {"no-eddsa", 1,
       "upgrade-package: pkcs11:token=fake;object=fw-key: token \"fake\" does not offer CKM_EDDSA "
       "for signing (CKR_MECHANISM_INVALID), so it "
       "cannot sign with Ed25519"},
      {"no-public-key", 1,
       "upgrade-package: pkcs11:token=fake;object=fw-key: no public key object on token \"fake\" "
       "matches the private key (by its CKA_ID): the "
       "tool needs it for the key id and to check the token's signatures"},
      {"bad-signature", 1,
       "upgrade-package: p.pkg: pkcs11:token=fake;object=fw-key: the signature made does not "
       "verify with its public key (key id "},
  };
  for (const Mode& m : modes) {
    // The package is written anew for every mode, since the good mode leaves a signed one behind.
    ASSERT_TRUE(qv::testsupport::WriteFileBytes(dir.File("p.pkg"), package));
    ::setenv("QV_FAKE_PKCS11_MODE", m.mode, 1);
    const ProgramOutput run = qv::testsupport::RunProgram(
        UPGRADE_PACKAGE_PATH,
        {"sign", "--pkcs11-module", FAKE_PKCS11_MODULE, "--key", key, "--security-version", "2",
         "--device-class", "acme-gw200", "p.pkg"},
        dir.Path());
    EXPECT_EQ(run.exitStatus, m.status) << m.mode << ": " << run.standardError;
    std::string written;
    ASSERT_TRUE(qv::testsupport::ReadFileBytes(dir.File("p.pkg"), written));
    if (m.status == 0) {
      EXPECT_EQ(written.size(), package.size() + 85 + 72) << m.mode;
      EXPECT_EQ(run.standardError, "") << m.mode;
    } else {
      EXPECT_EQ(written, package) << m.mode;
      // rfind with position 0 can match only at the very start, so this asks whether standard
      // error begins with the expected text.
      EXPECT_EQ(run.standardError.rfind(m.error, 0), 0u) << m.mode << ": " << run.standardError;
    }
  }
  ::unsetenv("QV_FAKE_PKCS11_MODE");
}

TEST(Pkcs11UriTest, AttributesAreDecodedAndThePinNeverShown) {
  Pkcs11Uri uri;
  std::string error;
  // Covers escapes in three places: a space in the token name, two raw bytes in the id, and %3b in
  // the PIN, which must become a semicolon without ending the attribute.
  ASSERT_TRUE(ParsePkcs11Uri(
      "pkcs11:token=My%20Token;id=%01%a2;slot-id=7;type=private?pin-value=s%3bcret", uri, error))
      << error;
  // The display text keeps the path as it was written, escapes included, and drops everything from
  // the question mark on.
  EXPECT_EQ(uri.display, "pkcs11:token=My%20Token;id=%01%a2;slot-id=7;type=private");
  EXPECT_EQ(uri.token, "My Token");
  EXPECT_EQ(uri.id, "\x01\xa2");
  EXPECT_TRUE(uri.hasSlotId);
  EXPECT_EQ(uri.slotId, 7u);
  EXPECT_FALSE(uri.hasObject);
  EXPECT_EQ(uri.pinValue.text, "s;cret");

  // Each pair is a URI and the whole message expected for it. In the last two the part before the
  // message ends at the question mark, so the PIN digits do not appear.
  const std::pair<const char*, const char*> refused[] = {
      {"pkcs11:token=a;token=b", "pkcs11:token=a;token=b: the attribute token is given twice"},
      {"pkcs11:object=k;type=cert",
       "pkcs11:object=k;type=cert: type=cert names no private key (type=private does)"},
      {"pkcs11:object=%4", "pkcs11:object=%4: the value of object has a bad %-escape"},
      {"pkcs11:object", "pkcs11:object: \"object\" is not an attribute=value pair"},
      {"pkcs11:slot-id=x", "pkcs11:slot-id=x: slot-id: \"x\" is not a number"},
      {"pkcs11:object=k?pin-value=1&pin-source=/p",
       "pkcs11:object=k: pin-value and pin-source are both given"},
      {"pkcs11:object=k?pin=1234",
       "pkcs11:object=k: the query attribute pin is not understood (pin-value, pin-source are)"},
  };
  // A new Pkcs11Uri is used each time because the parser sets fields and does not clear those left
  // from an earlier call.
  for (const auto& [text, expected] : refused) {
    Pkcs11Uri bad;
    EXPECT_FALSE(ParsePkcs11Uri(text, bad, error)) << text;
    EXPECT_EQ(error, expected);
  }
}

TEST(EdwardsParamsTest, BothFormsOfEachCurveAreKnown) {
  using namespace std::string_literals;
  // Both encodings are a tag byte, a length byte and the content: 0x06 for an object identifier,
  // here three bytes long, and 0x13 for a printable string.
  EXPECT_EQ(ClassifyEdwardsParams("\x06\x03\x2b\x65\x70"s), EdwardsCurve::kEd25519);
  // The literal is split because a hex escape takes in every hex digit that follows: joined up,
  // \x0c would swallow the e and d of edwards25519. The length 0x0c is its 12 characters, and 0x0a
  // below the 10 of edwards448.
  EXPECT_EQ(ClassifyEdwardsParams("\x13\x0c"s + "edwards25519"), EdwardsCurve::kEd25519);
  EXPECT_EQ(ClassifyEdwardsParams("\x06\x03\x2b\x65\x71"s), EdwardsCurve::kEd448);
  EXPECT_EQ(ClassifyEdwardsParams("\x13\x0a"s + "edwards448"), EdwardsCurve::kEd448);
  EXPECT_EQ(ClassifyEdwardsParams("\x06\x03\x2b\x65\x6e"s), EdwardsCurve::kOther);  // X25519
  EXPECT_EQ(ClassifyEdwardsParams(""), EdwardsCurve::kOther);
  // Tag and length are right and only the last digit differs, so the name has to be compared to
  // its end.
  EXPECT_EQ(ClassifyEdwardsParams("\x13\x0c"s + "edwards25518"), EdwardsCurve::kOther);
}

}  // namespace
}  // namespace qv::tools
