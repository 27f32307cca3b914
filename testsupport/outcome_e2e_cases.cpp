/*
 * Checks the outcome record that a run leaves, byte for byte, against text spelled out here. A
 * test makes a package with the build's makePackage, puts it on a device, runs that through the
 * build and compares OutcomeRecordAfter with Text of the expected fields. PackageFields fills in
 * what follows from the package; the test then sets outcome, message, validator status and
 * attempt. To count attempts, the record of one run is handed to Run as the previous record of the
 * next. Validators that copy the record while they run make its "started" state visible.
 */
#include "testsupport/outcome_e2e_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "testsupport/package_bytes.h"

namespace qv::upgrader::e2e {

namespace {

using sandbox::DeviceEntry;
using sandbox::DeviceLayout;
using sandbox::RunResult;
using Strings = std::vector<std::string>;

// The record holds the package's path with two slashes, so the expected text has to have them too.
constexpr char kDiscoveredPath[] = "/tmp/ramdisk//ud-package";
constexpr char kSystemFile[] = "/etc/passwd";
constexpr char kSystemFileBytes[] = "root:x:0:0:root:/root:/bin/sh\n";

std::string Records(const std::string& name) {
  return std::string(sandbox::RecordDirectory()) + "/" + name;
}

// The MD5 of the outer header and the first `accepted` - 1 inner headers.
std::string HeadersMd5(const std::string& package, std::size_t accepted) {
  // A run that accepted nothing has an empty field, not the MD5 of no bytes. With accepted at 4
  // the digest covers the outer header and inner headers 0 to 2, 4 * 128 = 512 bytes.
  if (accepted == 0) return "";
  std::string headers = package.substr(0, 128);
  for (std::size_t i = 0; i + 1 < accepted; ++i) {
    std::size_t offset = 0;
    EXPECT_TRUE(testsupport::InnerHeaderOffset(package, i, offset));
    headers += package.substr(offset, 128);
  }
  return testsupport::DigestHex(testsupport::ReferenceMd5(headers));
}

// The record's fields for a run: spelled out here, apart from the program's
// own formatting.
struct Expected {
  std::string outcome;
  std::string message;
  std::string packagePath;  // escaped as the record holds it
  std::string size;
  std::string headersMd5;
  VerifiedFields verified;
  // Empty unless the validator exited by itself: it stays so when the validator was not run, was
  // killed or ran past its time limit.
  std::string validatorStatus;
  unsigned attempt = 1;
};

std::string Text(const RecordBuild& build, const Expected& e) {
  std::string text = "outcome=" + e.outcome + "\nmessage=" + e.message +
                     "\npackage=" + e.packagePath + "\nsize=" + e.size +
                     "\nheaders_md5=" + e.headersMd5 + "\n";
  if (build.signing) {
    text += "sha256=" + e.verified.sha256 + "\nkey_id=" + e.verified.keyId +
            "\nsecurity_version=" + e.verified.securityVersion +
            "\ndevice_class=" + e.verified.deviceClass + "\n";
  }
  return text + "validator_status=" + e.validatorStatus + "\nattempt=" + std::to_string(e.attempt) +
         "\n";
}

// The fields of a complete package at kPackagePath, before the run's end.
Expected PackageFields(const RecordBuild& build, const std::string& package,
                       const Payloads& payloads) {
  Expected e;
  e.packagePath = kDiscoveredPath;
  e.size = std::to_string(package.size());
  e.headersMd5 = HeadersMd5(package, payloads.byPosition.size() + 1);
  if (build.signing) e.verified = build.verified(payloads);
  return e;
}

// The last line logged, without its priority and line end.
std::string LastLogLine(const RunResult& result) {
  const Strings log = LogLines(result);
  if (log.empty()) return "(none)";
  const std::string& last = log.back();
  // Cuts up to and including '>' and drops the line end: "<15>ab\n" has 7 characters with '>' at
  // index 3, so 7 - 3 - 2 = 2 characters from index 4 remain, "ab".
  return last.substr(last.find('>') + 1, last.size() - last.find('>') - 2);
}

DeviceLayout WithPackage(const std::string& package) {
  DeviceLayout layout = BaseDevice();
  layout.entries.push_back(DeviceEntry::File(kPackagePath, package));
  return layout;
}

// A device as an install case has it, with its payloads and package.
std::function<DeviceLayout(const RecordBuild&, std::string&, Payloads&, std::size_t&)>
FromInstallCase(const InstallCase& c) {
  // The returned function owns a copy of the case, since RoadCases passes locals that are gone
  // when a test calls it. It hands the package, the payloads and the number of accepted headers
  // back through its references, for the expected record.
  return [c](const RecordBuild& build, std::string& package, Payloads& payloads,
             std::size_t& accepted) {
    payloads = c.payloads;
    package = build.makePackage(payloads);
    accepted = payloads.byPosition.size() + 1;
    // The maker given here returns the package made above, so the device holds the very bytes from
    // which the expected size and digest are worked out.
    return InstallCaseDevice(c, [package](const Payloads&) { return package; });
  };
}

std::function<DeviceLayout(const RecordBuild&, std::string&, Payloads&, std::size_t&)> Validating(
    const std::string& validator) {
  return [validator](const RecordBuild& build, std::string& package, Payloads& payloads,
                     std::size_t& accepted) {
    payloads = FiveInnerFiles(validator);
    package = build.makePackage(payloads);
    accepted = payloads.byPosition.size() + 1;
    return WithPackage(package);
  };
}

std::string Line(const std::string& logLine) {
  return logLine.substr(logLine.find('>') + 1, logLine.size() - logLine.find('>') - 2);
}

// Runs `layout` with the previous record `previous` ("" for none).
RunResult Run(const RecordBuild& build, DeviceLayout layout, const std::string& previous) {
  if (!previous.empty()) layout.entries.push_back(DeviceEntry::File(kOutcomeRecordPath, previous));
  RunResult result;
  build.run(layout, result);
  return result;
}

}  // namespace

// Neither text in brackets can equal a record, so a test that expects one fails with the reason in
// view when the path is missing or holds something other than a regular file.
std::string OutcomeRecordAfter(const RunResult& result) {
  const sandbox::FileState* file = result.Find(kOutcomeRecordPath);
  if (file == nullptr) return "(no record)";
  if (file->type != sandbox::EntryType::File) return "(not a file)";
  // A record read here must also be root's, of mode 0644 and without a ".new" file beside it,
  // which a finished write does not leave.
  EXPECT_EQ(file->mode, 0644u);
  EXPECT_EQ(file->uid, 0u);
  EXPECT_EQ(result.Find(std::string(kOutcomeRecordPath) + ".new"), nullptr);
  return file->contents;
}

std::vector<RoadCase> RoadCases() {
  const InstallCase fit = FitCases()[0];
  const InstallCase check = InstallCheckCases()[0];
  // An empty message means that the text is taken from the log. The flag says whether the package
  // passed verification, so that its verified fields are expected; the last string is the
  // validator's status.
  return {
      {"NoPackage", "no-package", "Unable to locate upgrade file",
       [](const RecordBuild&, std::string&, Payloads&, std::size_t&) { return BaseDevice(); },
       false, ""},
      // Refused before anything runs: the record names no package.
      {"RamDiskRefused", "ramdisk-refused",
       "Unable to use the RAM disk /tmp/ramdisk: owned by uid 1000",
       [](const RecordBuild& build, std::string&, Payloads&, std::size_t&) {
         // The package is on the device but is not handed back, so ExpectRoad sees an empty string
         // and expects the package fields to be empty.
         DeviceLayout layout = WithPackage(build.makePackage(FiveInnerFiles(ValidatorScript(0))));
         layout.ramdiskUid = 1000;
         layout.ramdiskGid = 1000;
         return layout;
       },
       false, ""},
      {"NoSpace", "no-space", "Unable to sufficiently cleanup the OS",
       [](const RecordBuild&, std::string&, Payloads&, std::size_t&) {
         DeviceLayout layout = BaseDevice();
         layout.rootFreeBytes = 1 << 20;
         return layout;
       },
       false, ""},
      // A payload changed after the package was made (and signed): the walk
      // stops at its digest, having accepted the outer header and the three
      // inner headers before it.
      {"Refused", "refused", "",
       [](const RecordBuild& build, std::string& package, Payloads& payloads,
          std::size_t& accepted) {
         payloads = FiveInnerFiles(ValidatorScript(0));
         package = build.makePackage(payloads);
         std::size_t header = 0;
         EXPECT_TRUE(testsupport::InnerHeaderOffset(package, 3, header));
         // The payload follows its 128-byte header, so this changes the first payload byte and
         // leaves the headers as they were.
         testsupport::IncrementByte(package, header + 128);
         accepted = 4;
         return WithPackage(package);
       },
       false, ""},
      {"ExtractFailed", "extract-failed", Line(fit.log[0]), FromInstallCase(fit), true, ""},
      {"InstallFailed", "install-failed", Line(check.log[0]), FromInstallCase(check), true, ""},
      {"Installed", "installed", "Successfully upgraded firmware", Validating(ValidatorScript(0)),
       true, "0"},
      {"ValidatorFailed", "validator-failed", "Firmware validation failed: exit status 3",
       Validating(ValidatorScript(3)), true, "3"},
      {"ValidatorKilled", "validator-failed", "Firmware validation failed: signal 9",
       Validating(KillingValidatorScript()), true, ""},
  };
}

void ExpectRoad(const RoadCase& c, const RecordBuild& build) {
  std::string package;
  Payloads payloads;
  std::size_t accepted = 0;
  const DeviceLayout layout = c.device(build, package, payloads, accepted);
  RunResult result;
  ASSERT_NO_FATAL_FAILURE(build.run(layout, result));
  Expected e;
  if (!package.empty()) {
    e = PackageFields(build, package, payloads);
    // Replaces the digest over all headers with one over those accepted, which differs when the
    // walk stopped early.
    e.headersMd5 = HeadersMd5(package, accepted);
    // The verified fields of a refused package are expected empty, even in a signing build.
    if (!c.verified) e.verified = VerifiedFields();
  }
  e.outcome = c.outcome;
  e.message = c.message.empty() ? LastLogLine(result) : c.message;
  // A message taken from the log would match the log whatever it said, so at least its prefix is
  // checked.
  if (c.message.empty()) {
    EXPECT_EQ(e.message.rfind("Unable to parse file: ", 0), 0u) << e.message;
  }
  e.validatorStatus = c.validatorStatus;
  EXPECT_EQ(LastLogLine(result), e.message) << "the message is the last line logged";
  EXPECT_EQ(OutcomeRecordAfter(result), Text(build, e));
}

void ExpectAttemptsCounted(const RecordBuild& build) {
  // The validator keeps the "started" record it sees, as a power cut
  // during its run would leave it.
  const std::string failing = "#!/bin/sh\ncp " + std::string(kOutcomeRecordPath) + " " +
                              Records("started-record") + "\nexit 1\n";
  const Payloads payloads = FiveInnerFiles(failing);
  const std::string package = build.makePackage(payloads);
  Expected e = PackageFields(build, package, payloads);
  e.outcome = "validator-failed";
  e.message = "Firmware validation failed: exit status 1";
  e.validatorStatus = "1";

  std::string previous;
  for (unsigned attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const RunResult result = Run(build, WithPackage(package), previous);
    e.attempt = attempt;
    previous = OutcomeRecordAfter(result);
    // Fatal, because the next pass starts from this record.
    ASSERT_EQ(previous, Text(build, e));
    // The started record already carries this attempt's number: the count is raised before the
    // validator runs, so a run cut short is still counted.
    Expected started = e;
    started.outcome = "started";
    started.message = "";
    started.validatorStatus = "";
    EXPECT_EQ(RecordText(result, "started-record"), Text(build, started));
    // A side branch: previous is left alone, so the third pass still follows the finished second
    // run. Both ways lead to attempt 3.
    if (attempt == 2) {
      // Cut short while the validator ran: the next attempt counts it.
      const RunResult next = Run(build, WithPackage(package), *result.Record("started-record"));
      e.attempt = 3;
      EXPECT_EQ(OutcomeRecordAfter(next), Text(build, e)) << "after a started record";
    }
  }
  // Another package starts again at 1.
  const Payloads otherPayloads = FiveInnerFiles(ValidatorScript(0, "other"));
  // The tag changes the validator payload and so the package, while the path stays the same;
  // counting by path alone would give attempt 4 here.
  const std::string other = build.makePackage(otherPayloads);
  Expected o = PackageFields(build, other, otherPayloads);
  o.outcome = "installed";
  o.message = "Successfully upgraded firmware";
  o.validatorStatus = "0";
  const RunResult installed = Run(build, WithPackage(other), previous);
  previous = OutcomeRecordAfter(installed);
  EXPECT_EQ(previous, Text(build, o));
  // And so does the same package after its install.
  const RunResult again = Run(build, WithPackage(other), previous);
  EXPECT_EQ(OutcomeRecordAfter(again), Text(build, o)) << "after an install";
  // A run that gets no package counts attempts at the same, empty, one.
  Expected none;
  none.outcome = "no-package";
  none.message = "Unable to locate upgrade file";
  // The record before this run names the installed package, so the count is 1; the run after it
  // finds a record without a package and gives 2.
  const RunResult first = Run(build, BaseDevice(), previous);
  previous = OutcomeRecordAfter(first);
  EXPECT_EQ(previous, Text(build, none));
  none.attempt = 2;
  EXPECT_EQ(OutcomeRecordAfter(Run(build, BaseDevice(), previous)), Text(build, none));
}

void ExpectValidatorPastItsTimeLimit(const RecordBuild& build, unsigned seconds) {
  // exec puts the sleep in the shell's place, so the validator process itself is what does not
  // end. Its 600 s have to be longer than the limit given as seconds.
  const std::string never = "#!/bin/sh\ncp " + std::string(kOutcomeRecordPath) + " " +
                            Records("started-record") + "\nexec sleep 600\n";
  const Payloads payloads = FiveInnerFiles(never);
  const std::string package = build.makePackage(payloads);
  RunResult result;
  ASSERT_NO_FATAL_FAILURE(build.run(WithPackage(package), result));
  Expected e = PackageFields(build, package, payloads);
  e.outcome = "started";
  EXPECT_EQ(RecordText(result, "started-record"), Text(build, e));
  e.outcome = "validator-failed";
  e.message = "Firmware validation failed: no exit after " + std::to_string(seconds) + " s";
  EXPECT_EQ(OutcomeRecordAfter(result), Text(build, e));
  EXPECT_EQ(LastLogLine(result), e.message);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(Exists(result, "/etc/upgrade_started"));
  // The list has no "rm /etc/upgrade_started" before the hand-off, unlike that of a successful
  // run: the marker stays after a timeout.
  EXPECT_EQ(result.shellCommands,
            Concat({StartupCommands(), InstallAndValidateCommands(), HandOffCommands()}));
}

void ExpectValuesEscaped(const RecordBuild& build) {
  const Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  const std::string package = build.makePackage(payloads);
  DeviceLayout layout = BaseDevice();
  layout.entries.push_back(DeviceEntry::File("/tmp/ramdisk/ud\t\x1b\\x\x7f", package));
  RunResult result;
  ASSERT_NO_FATAL_FAILURE(build.run(layout, result));
  Expected e = PackageFields(build, package, payloads);
  // Control characters become \x and two hex digits: the tab \x09, the delete character \x7f. The
  // backslash is itself written \x5c, so a name with the four characters \x09 cannot be taken for
  // one with a tab; the plain x after it stays as it is.
  e.packagePath = "/tmp/ramdisk//ud\\x09\\x1b\\x5cx\\x7f";
  e.outcome = "installed";
  e.message = "Successfully upgraded firmware";
  e.validatorStatus = "0";
  EXPECT_EQ(OutcomeRecordAfter(result), Text(build, e));
  // An earlier record with the same escaped name counts.
  const RunResult again = Run(build, layout, Text(build, [&] {
                                // The previous record is a failed run at attempt 4 with the path
                                // already escaped, so attempt 5 shows that the paths match in that
                                // form.
                                Expected failed = e;
                                failed.outcome = "validator-failed";
                                failed.attempt = 4;
                                return failed;
                              }()));
  e.attempt = 5;
  EXPECT_EQ(OutcomeRecordAfter(again), Text(build, e));
}

namespace {

// The validator's UPGRADE_ variables when the facts of `e` are given, sorted.
Strings FactLines(const RecordBuild& build, const Expected& e) {
  Strings expected = {"UPGRADE_HEADERS_MD5=" + e.headersMd5, "UPGRADE_PACKAGE_SIZE=" + e.size};
  if (build.signing) {
    expected.push_back("UPGRADE_DEVICE_CLASS=" + e.verified.deviceClass);
    expected.push_back("UPGRADE_KEY_ID=" + e.verified.keyId);
    expected.push_back("UPGRADE_PACKAGE_SHA256=" + e.verified.sha256);
    expected.push_back("UPGRADE_SECURITY_VERSION=" + e.verified.securityVersion);
    // Has to agree with the floor that RunForFacts stores on the device.
    expected.push_back("UPGRADE_STORED_SECURITY_VERSION=5");
  }
  // env prints its variables in no fixed order, so both sides are sorted before they are compared.
  std::sort(expected.begin(), expected.end());
  return expected;
}

Strings SortedLines(const std::string& text) {
  Strings lines;
  std::istringstream stream(text);
  // Empty text gives no lines at all, which equals the empty list expected when the validator gets
  // no facts.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A package whose validator keeps the record it sees and its UPGRADE_
// variables, on a device with a stored floor of 5 (below the package's 7).
struct FactsRun {
  Payloads payloads;
  std::string package;
  RunResult result;
};

void RunForFacts(const RecordBuild& build, FactsRun& run) {
  // cat with a redirection makes started-record even when there is no outcome record, so that case
  // reads as empty text, not as "(no record)". The commands stand on lines of their own: a failing
  // cat or a grep without matches does not keep the script from exiting 0.
  const std::string validator = "#!/bin/sh\ncat " + std::string(kOutcomeRecordPath) + " > " +
                                Records("started-record") + "\nenv | grep '^UPGRADE_' > " +
                                Records("validator-env") + "\nexit 0\n";
  run.payloads = FiveInnerFiles(validator);
  run.package = build.makePackage(run.payloads);
  DeviceLayout layout = WithPackage(run.package);
  layout.entries.push_back(DeviceEntry::File("/etc/upgrade_security_version", "5\n"));
  build.run(layout, run.result);
}

}  // namespace

void ExpectStartedRecordAndFacts(const RecordBuild& build) {
  FactsRun run;
  ASSERT_NO_FATAL_FAILURE(RunForFacts(build, run));
  Expected e = PackageFields(build, run.package, run.payloads);
  e.outcome = "started";
  EXPECT_EQ(RecordText(run.result, "started-record"), Text(build, e));
  EXPECT_EQ(SortedLines(RecordText(run.result, "validator-env")), FactLines(build, e));
  // The command line stays as it was.
  EXPECT_EQ(run.result.shellCommands, Concat({StartupCommands(),
                                              InstallAndValidateCommands(),
                                              {"rm /etc/upgrade_started"},
                                              HandOffCommands()}));
}

void ExpectNoRecordAndFacts(const RecordBuild& build, bool facts) {
  FactsRun run;
  ASSERT_NO_FATAL_FAILURE(RunForFacts(build, run));
  EXPECT_EQ(OutcomeRecordAfter(run.result), "(no record)");
  EXPECT_EQ(RecordText(run.result, "started-record"), "");
  const Expected e = PackageFields(build, run.package, run.payloads);
  EXPECT_EQ(SortedLines(RecordText(run.result, "validator-env")),
            facts ? FactLines(build, e) : Strings());
  // The whole log is compared, so a complaint about the missing record would fail here.
  EXPECT_EQ(LogLines(run.result), (Strings{kBanner, "<15>Successfully upgraded firmware\n"}));
}

void ExpectRecordFileIsTheProgramsOwn(const RecordBuild& build) {
  Expected none;
  none.outcome = "no-package";
  none.message = "Unable to locate upgrade file";
  {
    // Another user's link where a cut-short write left "<record>.new", and
    // a previous record that is a link to a record of attempt 5: the first
    // is removed, the second counts as none and is replaced.
    DeviceLayout layout = BaseDevice();
    layout.entries.push_back(DeviceEntry::File(kSystemFile, kSystemFileBytes));
    layout.entries.push_back(
        DeviceEntry::Symlink(std::string(kOutcomeRecordPath) + ".new", kSystemFile));
    Expected fifth = none;
    fifth.attempt = 5;
    layout.entries.push_back(DeviceEntry::File("/etc/other-record", Text(build, fifth)));
    layout.entries.push_back(DeviceEntry::Symlink(kOutcomeRecordPath, "/etc/other-record"));
    const std::string ready = Records("chown-ready");
    // With -h the owner of the link itself changes, not that of /etc/passwd behind it.
    layout.backgroundCommands.push_back("chown -h 1000:1000 " + std::string(kOutcomeRecordPath) +
                                        ".new && touch " + ready + " && exec sleep 600");
    layout.backgroundReadyFiles.push_back(ready);
    RunResult result;
    ASSERT_NO_FATAL_FAILURE(build.run(layout, result));
    // none keeps attempt 1; had the record behind the link been counted, the attempt would be 6.
    // OutcomeRecordAfter also requires that a regular file has replaced the link and that no
    // ".new" is left.
    EXPECT_EQ(OutcomeRecordAfter(result), Text(build, none));
    const sandbox::FileState* system = result.Find(kSystemFile);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->contents, kSystemFileBytes);
    const sandbox::FileState* other = result.Find("/etc/other-record");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->contents, Text(build, fifth));
  }
  {
    // A directory that others can write holds no record of the program's.
    DeviceLayout layout = BaseDevice();
    const std::string ready = Records("chmod-ready");
    layout.backgroundCommands.push_back("chmod 777 /etc && touch " + ready + " && exec sleep 600");
    layout.backgroundReadyFiles.push_back(ready);
    RunResult result;
    ASSERT_NO_FATAL_FAILURE(build.run(layout, result));
    EXPECT_EQ(OutcomeRecordAfter(result), "(no record)");
    // The complaint about the record follows the run's own message, so here that message is not
    // the last line logged.
    EXPECT_EQ(LogLines(result),
              (Strings{kBanner, "<11>Unable to locate upgrade file\n",
                       std::string("<11>Unable to write the outcome record ") + kOutcomeRecordPath +
                           ": /etc is writable by group or others\n"}));
  }
}

}  // namespace qv::upgrader::e2e
