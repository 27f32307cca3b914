/*
 * Holds two tables of end-to-end cases for a signing build, with the code that builds each case's
 * device or package and checks its run. The first table varies the signature block:
 * SignedPackageOf turns a case into package bytes, and ExpectOutcome picks the accepted or refused
 * check by whether the case has a failure text. The second varies the stored security version and
 * what surrounds its file: StoredFloorDevice lays out the device, and ExpectStoredFloorCase
 * derives the log, exit status and final file from the same case. The expected texts are compared
 * exactly, so a changed message in the program needs the same change here.
 */
#include "testsupport/signing_e2e_cases.h"

#include <gtest/gtest.h>

#include "testsupport/package_bytes.h"

namespace qv::upgrader::e2e {

namespace {

using testsupport::BlockRecipe;
using Strings = std::vector<std::string>;

constexpr uint32_t kMinimum = testsupport::kSigningPresetMinimumVersion;

// The default version is 3 + 4 = 7, well above the compiled minimum, so a case that is about
// something else does not fail on its version.
BlockRecipe Signers(Strings keys, uint32_t version = kMinimum + 4) {
  BlockRecipe recipe;
  recipe.keys = std::move(keys);
  recipe.securityVersion = version;
  return recipe;
}

// The reader's lines up to the end of its walk.
std::string WalkLines(const Payloads& payloads) {
  // The walk's text is a prefix of the full progress text, which ExpectAccepted relies on when it
  // splits the two. If the "Bytes to extract" line were missing, find would give npos and the
  // whole text would be returned.
  const std::string all = ExpectedProgress(payloads);
  return all.substr(0, all.find("Bytes to extract "));
}

}  // namespace

// An empty failure text, the last field, is what marks a case as accepted; the field before it
// names the key whose id the output must show.
std::vector<SignedCase> AcceptedCases() {
  std::vector<SignedCase> cases;
  cases.push_back({"TrustedKeyA", true, Signers({"trusted-a"}), false, "trusted-a", ""});
  cases.push_back({"TrustedKeyB", true, Signers({"trusted-b"}), false, "trusted-b", ""});
  // A signer the device does not know must be passed over, not end the search: the second entry is
  // the one reported.
  cases.push_back(
      {"UntrustedThenTrusted", true, Signers({"untrusted", "trusted-b"}), false, "trusted-b", ""});
  // The first usable signature in block order is reported. Listing trusted-b first tells this
  // apart from a search that starts with trusted-a.
  cases.push_back(
      {"BothTrustedFirstNamed", true, Signers({"trusted-b", "trusted-a"}), false, "trusted-b", ""});
  // The bound is inclusive: version 3 passes a minimum of 3, and BelowMinimumVersion tests 2 on
  // the other side.
  cases.push_back(
      {"MinimumVersionExactly", true, Signers({"trusted-a"}, kMinimum), false, "trusted-a", ""});
  return cases;
}

// Each recipe starts from one that would be accepted and changes as little as possible, so that
// the expected message can come from that change alone.
std::vector<SignedCase> RefusedCases() {
  std::vector<SignedCase> cases;
  cases.push_back({"Unsigned", false, {}, false, "", "No signature"});
  BlockRecipe magic = Signers({"trusted-a"});
  magic.damagedMagic = true;
  cases.push_back({"DamagedMagic", true, magic, false, "", "Malformed signature block"});
  BlockRecipe length = Signers({"trusted-a"});
  // The short length is signed too, so the signature is valid over it and only the comparison with
  // the real package size can refuse it.
  length.coveredLengthChange = -1;
  cases.push_back(
      {"CoveredLengthShort", true, length, false, "", "Signed length does not match the package"});
  BlockRecipe digest = Signers({"trusted-a"});
  digest.otherDigest = true;
  cases.push_back(
      {"OtherDigest", true, digest, false, "", "Signed digest does not match the package"});
  // Here the block is made correctly and the package is changed afterwards, whereas OtherDigest
  // signs a wrong digest over an unchanged package.
  cases.push_back({"PayloadChangedAfterSigning", true, Signers({"trusted-a"}), true, "",
                   "Signed digest does not match the package"});
  cases.push_back(
      {"UntrustedKeyOnly", true, Signers({"untrusted"}), false, "", "No trusted signature"});
  cases.push_back({"BelowMinimumVersion", true, Signers({"trusted-a"}, kMinimum - 1), false, "",
                   "Package security version " + std::to_string(kMinimum - 1) +
                       " is below the minimum " + std::to_string(kMinimum)});
  // The device class: another model's, or a prefix or extension of the
  // device's own, is another class.
  const std::string own = testsupport::kSigningPresetDeviceClass;
  // Signed by an accepted key with a version that passes by default, so the class is the only
  // thing left to object to.
  const auto forClass = [](const std::string& deviceClass, uint32_t version = kMinimum + 4) {
    BlockRecipe recipe = Signers({"trusted-a"}, version);
    recipe.deviceClass = deviceClass;
    return recipe;
  };
  const auto classText = [&own](const std::string& deviceClass) {
    return "Package is for device class " + deviceClass + "; this device is " + own;
  };
  cases.push_back({"OtherDeviceClass", true, forClass("qv-other-board"), false, "",
                   classText("qv-other-board")});
  // "qv-test-boar" and "qv-test-board2" catch a comparison that stops at the end of the shorter
  // name.
  const std::string prefix = own.substr(0, own.size() - 1);
  cases.push_back({"DeviceClassPrefix", true, forClass(prefix), false, "", classText(prefix)});
  cases.push_back(
      {"DeviceClassExtended", true, forClass(own + "2"), false, "", classText(own + "2")});
  // A class field outside the syntax is no block at all.
  cases.push_back({"EmptyDeviceClass", true, forClass(""), false, "", "Malformed signature block"});
  cases.push_back(
      {"DeviceClassWithSpace", true, forClass("qv test"), false, "", "Malformed signature block"});
  // The explicit length 2 keeps the NUL and the x; without it the string would end at the NUL and
  // be empty. The field then reads as the right class to C string functions, with a stray byte
  // behind its end.
  cases.push_back({"DeviceClassByteAfterNul", true, forClass(own + std::string("\0x", 2)), false,
                   "", "Malformed signature block"});
  BlockRecipe older = Signers({"trusted-a"});
  older.olderFormat = true;
  cases.push_back({"OlderFormatBlock", true, older, false, "",
                   "Signature block of an older format (QVSIGN01)"});
  // Where two faults meet, the first in the device's order is told.
  BlockRecipe untrustedOther = forClass("qv-other-board");
  untrustedOther.keys = {"untrusted"};
  cases.push_back(
      {"UntrustedKeyAndOtherClass", true, untrustedOther, false, "", "No trusted signature"});
  cases.push_back({"OtherClassAndBelowMinimum", true, forClass("qv-other-board", kMinimum - 1),
                   false, "", classText("qv-other-board")});
  BlockRecipe digestOther = forClass("qv-other-board");
  digestOther.otherDigest = true;
  cases.push_back({"OtherDigestAndOtherClass", true, digestOther, false, "",
                   "Signed digest does not match the package"});
  // The length is wrong as well, but a block of the older format is to be named as such before its
  // fields are judged.
  BlockRecipe olderLength = Signers({"trusted-a"});
  olderLength.olderFormat = true;
  olderLength.coveredLengthChange = -1;
  cases.push_back({"OlderFormatAndShortLength", true, olderLength, false, "",
                   "Signature block of an older format (QVSIGN01)"});
  return cases;
}

std::vector<SignedCase> AllCases() {
  std::vector<SignedCase> cases = AcceptedCases();
  for (SignedCase& c : RefusedCases()) cases.push_back(std::move(c));
  return cases;
}

// Gives the package bytes for a case: unsigned, signed, or signed and then altered. A package that
// could not be built comes back empty without an attempt to sign it.
std::string SignedPackageOf(const Payloads& payloads, const SignedCase& c) {
  std::string package = BuildPackage(payloads);
  if (package.empty() || !c.signedPackage) return package;
  package = testsupport::WithSignatureBlock(package, c.recipe);
  // One byte is changed after signing and the inner digest is then brought into line, so the
  // package's own digest does not give the change away and the signed digest has to.
  if (c.payloadChangedAfterSigning) {
    std::size_t header = 0;
    EXPECT_TRUE(testsupport::InnerHeaderOffset(package, 3, header));
    testsupport::IncrementByte(package, header + 128);
    EXPECT_TRUE(testsupport::FixInnerDigest(package, 3));
  }
  return package;
}

// An accepted run exits with 1 and a refused one with 0, the reverse of the usual shell
// convention. The start marker must be gone, since the upgrade ran to its end.
void ExpectAccepted(const sandbox::RunResult& result, const Payloads& payloads,
                    const SignedCase& c) {
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(LogLines(result), (Strings{kBanner, "<15>Successfully upgraded firmware\n"}));
  const std::string walk = WalkLines(payloads);
  // The signature line belongs between the walk and the extraction, which shows that the check
  // comes before anything is extracted. The tail is the full progress text from the point where
  // the walk's prefix ends.
  EXPECT_EQ(result.standardOutput,
            walk + "Signature verified: key " + testsupport::TestKeyIdHex(c.verifiedKey) +
                ", security version " + std::to_string(c.recipe.securityVersion) + "\n" +
                ExpectedProgress(payloads).substr(walk.size()));
  ExpectInstalledFiles(result, payloads);
  EXPECT_FALSE(Exists(result, "/etc/upgrade_started"));
}

// A refusal must leave no trace of an install: the output ends with the walk, the shell runs only
// the start-up and hand-off commands, the package is still in place, and the start marker remains.
void ExpectRefused(const sandbox::RunResult& result, const Payloads& payloads,
                   const SignedCase& c) {
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(LogLines(result), (Strings{kBanner, "<11>Unable to parse file: " + c.failure + "\n"}));
  EXPECT_EQ(result.standardOutput, WalkLines(payloads));
  EXPECT_EQ(result.shellCommands, Concat({StartupCommands(), HandOffCommands()}));
  EXPECT_TRUE(Exists(result, kPackagePath));
  // None of the extracted files may exist, and the missing validator record shows that nothing
  // from the package was run.
  for (const char* path : {"/tmp/fs-validator", "/tmp/kernel_image", "/tmp/filesystem.db"}) {
    EXPECT_FALSE(Exists(result, path)) << path;
  }
  EXPECT_EQ(RecordText(result, "validator-tag"), "(no record)");
  EXPECT_TRUE(Exists(result, "/etc/upgrade_started"));
}

void ExpectOutcome(const sandbox::RunResult& result, const Payloads& payloads,
                   const SignedCase& c) {
  if (c.failure.empty()) {
    ExpectAccepted(result, payloads, c);
  } else {
    ExpectRefused(result, payloads, c);
  }
}

namespace {

// A fixed time in the past, given to the stored file so that a rewrite shows as a changed
// modification time even when the bytes are the same.
constexpr long kOldTime = 1000000000;
constexpr char kSystemFile[] = "/etc/passwd";
constexpr char kSystemFileBytes[] = "root:x:0:0:root:/root:/bin/sh\n";

sandbox::DeviceEntry FloorFile(const std::string& bytes) {
  sandbox::DeviceEntry entry = sandbox::DeviceEntry::File(kStoredFloorPath, bytes);
  entry.modificationTime = kOldTime;
  return entry;
}

// Sets what every case needs; the expected messages, setup command, validator exit and untouched
// flag are left for the caller to fill in.
StoredFloorCase FloorCase(const std::string& name, std::vector<sandbox::DeviceEntry> entries,
                          uint32_t version, const std::string& floorAfter) {
  StoredFloorCase c;
  c.name = name;
  c.entries = std::move(entries);
  c.packageVersion = version;
  c.floorAfter = floorAfter;
  return c;
}

// A file that does not hold a floor: the compiled one (3) lets 5 in,
// which a stored 8 would have refused, and the install repairs the file.
StoredFloorCase Unusable(const std::string& name, const sandbox::DeviceEntry& entry,
                         const std::string& reason) {
  StoredFloorCase c = FloorCase(name, {entry}, 5, "5\n");
  c.unusable = reason;
  return c;
}

}  // namespace

// The compiled minimum is 3, so a version of 5 or 7 passes it and the outcome turns on the stored
// file. Each case states both the log and what the file must be afterwards.
std::vector<StoredFloorCase> StoredFloorCases() {
  const std::string notANumber = "not a decimal number from 0 to 4294967295 and a line end";
  std::vector<StoredFloorCase> cases;
  // 7 is above the compiled 3, so only the stored 8 can refuse it, and the refusal must leave the
  // file alone.
  StoredFloorCase refused = FloorCase("StoredEightRefusesSeven", {FloorFile("8\n")}, 7, "8\n");
  refused.refusal = "Package security version 7 is below the minimum 8";
  refused.untouched = true;
  cases.push_back(refused);
  cases.push_back(FloorCase("StoredSixInstallsSevenAndStoresIt", {FloorFile("6\n")}, 7, "7\n"));
  // An equal version is let in but raises nothing, so the file must keep its old modification time
  // as well as its contents.
  StoredFloorCase same = FloorCase("StoredNineInstallsNineUntouched", {FloorFile("9\n")}, 9, "9\n");
  same.untouched = true;
  cases.push_back(same);
  // The largest 32-bit value must be stored in full; a signed conversion would turn it into -1.
  cases.push_back(FloorCase("NoneStoredInstallsAndStores", {}, 4294967295u, "4294967295\n"));
  cases.push_back(Unusable("LeadingZeroIsUnusable", FloorFile("08\n"), notANumber));
  cases.push_back(Unusable("NoLineEndIsUnusable", FloorFile("8"), notANumber));
  cases.push_back(Unusable("TwoLinesAreUnusable", FloorFile("8\n8\n"), notANumber));
  cases.push_back(Unusable("EmptyFileIsUnusable", FloorFile(""), notANumber));
  // One more than the largest 32-bit value, which would wrap to 0 if the parser did not check the
  // range.
  cases.push_back(Unusable("AboveTheLargestIsUnusable", FloorFile("4294967296\n"), notANumber));
  cases.push_back(Unusable("LinkIsUnusable",
                           sandbox::DeviceEntry::Symlink(kStoredFloorPath, "/etc/floor-8"),
                           "Too many levels of symbolic links"));
  // The link's target holds a valid 8. Were the link followed, version 5 would be refused, so an
  // install shows that it was not.
  cases.back().entries.push_back(sandbox::DeviceEntry::File("/etc/floor-8", "8\n"));
  StoredFloorCase directory =
      Unusable("DirectoryIsUnusable", sandbox::DeviceEntry::Directory(kStoredFloorPath),
               "not a regular file");
  // A directory can be neither read as a floor nor replaced by a file, so both messages are
  // expected, yet the install itself still succeeds.
  directory.storeFailure = "Is a directory";
  directory.floorAfter = "(directory)";
  cases.push_back(directory);
  // Another user may write /etc: nothing there is the program's to trust
  // or to write.
  StoredFloorCase shared = Unusable("DirectoryWritableByOthersIsNotUsed", FloorFile("8\n"),
                                    "/etc is writable by group or others");
  // The file holds a well-formed 8, so only the mode of /etc makes it unusable. Version 5 is
  // installed, and the 8 stays because the store is refused for the same reason.
  shared.setup = "chmod 777 /etc";
  shared.storeFailure = "/etc is writable by group or others";
  shared.floorAfter = "8\n";
  shared.untouched = true;
  cases.push_back(shared);
  // What a store cut short by a power cut leaves, here another user's link
  // to a system file: removed when the file is read, its target untouched,
  // whether the package is then refused or installed.
  for (const bool installs : {false, true}) {
    // The same leftover is tried with both outcomes: a stored 8 refuses version 7, and a stored 6
    // lets it in and becomes 7.
    StoredFloorCase leftover = FloorCase(
        installs ? "LeftoverLinkRemovedAndInstalled" : "LeftoverLinkRemovedAndRefused",
        {FloorFile(installs ? "6\n" : "8\n"),
         sandbox::DeviceEntry::File(kSystemFile, kSystemFileBytes),
         sandbox::DeviceEntry::Symlink(std::string(kStoredFloorPath) + ".new", kSystemFile)},
        7, installs ? "7\n" : "8\n");
    // With -h the owner of the link itself changes; without it chown would follow the link and
    // change the system file.
    leftover.setup = std::string("chown -h 1000:1000 ") + kStoredFloorPath + ".new";
    if (!installs) {
      leftover.refusal = "Package security version 7 is below the minimum 8";
      leftover.untouched = true;
    }
    cases.push_back(leftover);
  }
  StoredFloorCase failing =
      FloorCase("FailingValidatorStoresNothing", {FloorFile("6\n")}, 7, "6\n");
  // Version 7 passes the stored 6, but the validator then exits 1, so the floor must not rise for
  // firmware that was not accepted.
  failing.validatorExit = 1;
  failing.untouched = true;
  cases.push_back(failing);
  StoredFloorCase failingNone = FloorCase("FailingValidatorCreatesNoFile", {}, 7, "(none)");
  failingNone.validatorExit = 1;
  cases.push_back(failingNone);
  return cases;
}

// Puts the signed package on the base device first, then the case's own entries, then any setup
// command.
sandbox::DeviceLayout StoredFloorDevice(const StoredFloorCase& c, const Payloads& payloads) {
  sandbox::DeviceLayout layout = BaseDevice();
  BlockRecipe recipe = Signers({"trusted-a"}, c.packageVersion);
  SignedCase signedCase;
  signedCase.recipe = recipe;
  layout.entries.push_back(
      sandbox::DeviceEntry::File(kPackagePath, SignedPackageOf(payloads, signedCase)));
  for (const sandbox::DeviceEntry& entry : c.entries) layout.entries.push_back(entry);
  if (!c.setup.empty()) {
    const std::string ready = std::string(sandbox::RecordDirectory()) + "/floor-setup-ready";
    // The ready file is touched only if the setup succeeded, because of the &&, and the sleep
    // keeps the background command alive after that.
    layout.backgroundCommands.push_back(c.setup + " && touch " + ready + " && exec sleep 600");
    layout.backgroundReadyFiles.push_back(ready);
  }
  return layout;
}

// Builds the expected log in the order the program must follow: an unusable floor is told first,
// then comes either a refusal, a validator failure, or success. The directory case, for example,
// gives the banner, the unusable line, the store failure and the success line.
void ExpectStoredFloorCase(const StoredFloorCase& c, const sandbox::RunResult& result) {
  Strings log = {kBanner};
  if (!c.unusable.empty()) {
    log.push_back(std::string("<11>Stored security version in ") + kStoredFloorPath +
                  " is unusable: " + c.unusable + "\n");
  }
  if (!c.refusal.empty()) {
    log.push_back("<11>Unable to parse file: " + c.refusal + "\n");
  } else if (c.validatorExit != 0) {
    log.push_back("<11>Firmware validation failed: exit status " + std::to_string(c.validatorExit) +
                  "\n");
  } else {
    // A failed store is logged before the success line and does not replace it.
    if (!c.storeFailure.empty()) {
      log.push_back(std::string("<11>Unable to store the security version in ") + kStoredFloorPath +
                    ": " + c.storeFailure + "\n");
    }
    log.push_back("<15>Successfully upgraded firmware\n");
  }
  EXPECT_EQ(LogLines(result), log);
  // Only a refused package gives 0; a failing validator still ends with 1, like a successful
  // install.
  EXPECT_EQ(result.exitStatus, c.refusal.empty() ? 1 : 0);
  const sandbox::FileState* floor = result.Find(kStoredFloorPath);
  // The two words in brackets stand for states without file contents; they cannot be mistaken for
  // a stored floor, which ends with a line end.
  if (c.floorAfter == "(none)") {
    EXPECT_EQ(floor, nullptr);
  } else if (c.floorAfter == "(directory)") {
    ASSERT_NE(floor, nullptr);
    EXPECT_EQ(floor->type, sandbox::EntryType::Directory);
  } else {
    // A fatal assertion leaves the function here, so the pointer is not read when the file is
    // missing; the checks further down are then skipped.
    ASSERT_NE(floor, nullptr);
    EXPECT_EQ(floor->type, sandbox::EntryType::File);
    EXPECT_EQ(floor->contents, c.floorAfter);
    EXPECT_EQ(floor->uid, 0u);
    // An untouched file is judged by its time. One that was written must have mode 0644, whatever
    // the entry it replaced had.
    if (c.untouched) {
      EXPECT_EQ(floor->modificationTime, kOldTime) << "the file was rewritten";
    } else {
      EXPECT_EQ(floor->mode, 0644u);
    }
  }
  // Checked for every case, so neither an old leftover nor the program's own temporary file may
  // remain.
  EXPECT_FALSE(Exists(result, std::string(kStoredFloorPath) + ".new"));
  if (const sandbox::FileState* system = result.Find(kSystemFile)) {
    EXPECT_EQ(system->contents, kSystemFileBytes);
  }
  // Stored only once the validator has exited 0, which removes the marker.
  EXPECT_EQ(Exists(result, "/etc/upgrade_started"), !c.refusal.empty() || c.validatorExit != 0);
}

}  // namespace qv::upgrader::e2e
