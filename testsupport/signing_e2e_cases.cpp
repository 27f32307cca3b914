#include "testsupport/signing_e2e_cases.h"

#include <gtest/gtest.h>

#include "testsupport/package_bytes.h"

namespace qv::upgrader::e2e {

namespace {

using testsupport::BlockRecipe;
using Strings = std::vector<std::string>;

constexpr uint32_t kMinimum = testsupport::kSigningPresetMinimumVersion;

BlockRecipe Signers(Strings keys, uint32_t version = kMinimum + 4) {
  BlockRecipe recipe;
  recipe.keys = std::move(keys);
  recipe.securityVersion = version;
  return recipe;
}

// The reader's lines up to the end of its walk.
std::string WalkLines(const Payloads& payloads) {
  const std::string all = ExpectedProgress(payloads);
  return all.substr(0, all.find("Bytes to extract "));
}

}  // namespace

std::vector<SignedCase> AcceptedCases() {
  std::vector<SignedCase> cases;
  cases.push_back({"TrustedKeyA", true, Signers({"trusted-a"}), false, "trusted-a", ""});
  cases.push_back({"TrustedKeyB", true, Signers({"trusted-b"}), false, "trusted-b", ""});
  cases.push_back(
      {"UntrustedThenTrusted", true, Signers({"untrusted", "trusted-b"}), false, "trusted-b", ""});
  cases.push_back(
      {"BothTrustedFirstNamed", true, Signers({"trusted-b", "trusted-a"}), false, "trusted-b", ""});
  cases.push_back(
      {"MinimumVersionExactly", true, Signers({"trusted-a"}, kMinimum), false, "trusted-a", ""});
  return cases;
}

std::vector<SignedCase> RefusedCases() {
  std::vector<SignedCase> cases;
  cases.push_back({"Unsigned", false, {}, false, "", "No signature"});
  BlockRecipe magic = Signers({"trusted-a"});
  magic.damagedMagic = true;
  cases.push_back({"DamagedMagic", true, magic, false, "", "Malformed signature block"});
  BlockRecipe length = Signers({"trusted-a"});
  length.coveredLengthChange = -1;
  cases.push_back(
      {"CoveredLengthShort", true, length, false, "", "Signed length does not match the package"});
  BlockRecipe digest = Signers({"trusted-a"});
  digest.otherDigest = true;
  cases.push_back(
      {"OtherDigest", true, digest, false, "", "Signed digest does not match the package"});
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
  const std::string prefix = own.substr(0, own.size() - 1);
  cases.push_back({"DeviceClassPrefix", true, forClass(prefix), false, "", classText(prefix)});
  cases.push_back(
      {"DeviceClassExtended", true, forClass(own + "2"), false, "", classText(own + "2")});
  // A class field outside the syntax is no block at all.
  cases.push_back({"EmptyDeviceClass", true, forClass(""), false, "", "Malformed signature block"});
  cases.push_back(
      {"DeviceClassWithSpace", true, forClass("qv test"), false, "", "Malformed signature block"});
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

std::string SignedPackageOf(const Payloads& payloads, const SignedCase& c) {
  std::string package = BuildPackage(payloads);
  if (package.empty() || !c.signedPackage) return package;
  package = testsupport::WithSignatureBlock(package, c.recipe);
  if (c.payloadChangedAfterSigning) {
    std::size_t header = 0;
    EXPECT_TRUE(testsupport::InnerHeaderOffset(package, 3, header));
    testsupport::IncrementByte(package, header + 128);
    EXPECT_TRUE(testsupport::FixInnerDigest(package, 3));
  }
  return package;
}

void ExpectAccepted(const sandbox::RunResult& result, const Payloads& payloads,
                    const SignedCase& c) {
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(LogLines(result), (Strings{kBanner, "<15>Successfully upgraded firmware\n"}));
  const std::string walk = WalkLines(payloads);
  EXPECT_EQ(result.standardOutput,
            walk + "Signature verified: key " + testsupport::TestKeyIdHex(c.verifiedKey) +
                ", security version " + std::to_string(c.recipe.securityVersion) + "\n" +
                ExpectedProgress(payloads).substr(walk.size()));
  ExpectInstalledFiles(result, payloads);
  EXPECT_FALSE(Exists(result, "/etc/upgrade_started"));
}

void ExpectRefused(const sandbox::RunResult& result, const Payloads& payloads,
                   const SignedCase& c) {
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(LogLines(result), (Strings{kBanner, "<11>Unable to parse file: " + c.failure + "\n"}));
  EXPECT_EQ(result.standardOutput, WalkLines(payloads));
  EXPECT_EQ(result.shellCommands, Concat({StartupCommands(), HandOffCommands()}));
  EXPECT_TRUE(Exists(result, kPackagePath));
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

}  // namespace qv::upgrader::e2e
