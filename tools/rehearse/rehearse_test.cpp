// Rehearsals of real upgrader runs on the sandboxed device, checked by what
// their reports say. They need root; when the sandbox cannot start, the
// rehearsal fails and so does the test (it never runs on the host).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/package_bytes.h"
#include "testsupport/program_run.h"
#include "testsupport/scoped_temp_dir.h"

namespace qv::tools::rehearse {
namespace {

using qv::testsupport::ProgramOutput;

// Puts the build's own upgrader first and the test's arguments after it, so a test that passes
// --upgrader again overrides it: ExitStatusTellsTheOutcome relies on the later value winning. A
// test that needs another program from the start calls RunProgram itself.
ProgramOutput Rehearse(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"--upgrader", UPGRADER_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return qv::testsupport::RunProgram(REHEARSE_PATH, all);
}

// One rehearsal and what its report must say. The two lists are matched differently: an expected
// line has to agree to the last character, leading spaces included, while an absent part is a
// plain substring and so catches the text inside longer lines too.
struct Case {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> expectedLines;  // each must appear as a whole line
  std::vector<std::string> absentParts;    // none may appear anywhere
};

// Checks a finished run against the case's two lists. It does not read c.arguments: the caller has
// already run the program, so a test can look at standard error first and then pass a case whose
// arguments are empty.
void ExpectReport(const Case& c, const ProgramOutput& result) {
  // The cases of a table fail at the same source lines, so the name is what tells them apart in a
  // failure message.
  SCOPED_TRACE(c.name);
  // The program exits with 0 only for an applied upgrade or for the outcome named by --expect, so
  // a case that ends otherwise must name its outcome. A failed ASSERT leaves this function alone;
  // the caller's loop goes on to the next case.
  ASSERT_EQ(result.exitStatus, 0) << "the rehearsal did not run:\n" << result.standardError;
  const auto lines = qv::testsupport::Lines(result.standardOutput);
  for (const std::string& expected : c.expectedLines) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
        << "missing line: " << expected << "\nin report:\n"
        << result.standardOutput;
  }
  for (const std::string& absent : c.absentParts) {
    // The search runs over the whole report rather than line by line, so a short part such as
    // "warning" rules the word out everywhere in it.
    EXPECT_EQ(result.standardOutput.find(absent), std::string::npos)
        << "unexpected: " << absent << "\nin report:\n"
        << result.standardOutput;
  }
}

// Runs the demo package through the ends a run can come to, one option or two changed at a time.
// The "Exit status" lines in the reports are the upgrader's, not the rehearsal's: 1 stands for a
// verified package, even when the validator then refuses it, and 0 for a run that stopped earlier.
// The rehearsal itself must exit with 0 in all of these cases.
TEST(RehearseTest, StoriesOfTypicalRuns) {
  // The space cases turn on the 25 MiB the upgrade needs: 10M with nothing to clear stays short,
  // while 20M and three cleared logs of 2M come to 26 MiB, just enough. In the first case
  // "/usr/bin/upgrader  (" and "/lib" must be absent because AddInstalledProgram counts the
  // program and its libraries as there before the run; the two spaces and the bracket match a file
  // listing, not a message that names the program.
  const Case cases[] = {
      {"demo package, plenty of space",
       {},
       {"  ERR     Upg: V0.0.1: Beginning upgrade", "  DEBUG   Successfully upgraded firmware",
        "  | validator: checked /tmp/ramdisk/kernel_image and /tmp/ramdisk/filesystem.db, "
        "exiting with 0",
        "   1  touch /etc/upgrade_started",
        "  10  /tmp/ramdisk/fs-validator /tmp/ramdisk/kernel_image /tmp/ramdisk/filesystem.db",
        "  11  rm /etc/upgrade_started", "Exit status: 1: the package was verified",
        "  /etc/upgrade_started: created and removed again by the run",
        "  /tmp/ramdisk/qel-wait-during-startup: created by the run, then lost when the RAM "
        "disk was mounted afresh",
        "  watchdog called with: /dev/watchdog -T 5",
        "  service-manager: received SIGINT and stopped",
        "  watchdog feeder: was started; /tmp/feeder deleted",
        "    fs-validator  (file 0755, 239 bytes)",
        "    /tmp/ramdisk/ud-upgrade.pkg  (file 0644, 65.1 KiB (66673 bytes))",
        "Outcome (installed): Upgrade applied: the package was unpacked into a fresh RAM disk and "
        "the "
        "validator accepted it (the upgrade-started marker is gone)."},
       {"Unable to", "/usr/bin/upgrader  (", "/lib"}},
      {"validator refuses",
       {"--validator-status", "2", "--expect", "validator-failed"},
       {"  ERR     Firmware validation failed: exit status 2",
        "Exit status: 1: the package was verified",
        "  /etc/upgrade_started: created by the run, still present",
        "Outcome (validator-failed): Validator refused (exit status 2): the package was unpacked, "
        "but the "
        "upgrade-started marker stays."},
       {"Successfully upgraded firmware", "rm /etc/upgrade_started"}},
      // The shell's statuses for a validator it could not start are explained.
      {"validator not started",
       {"--validator-status", "127", "--expect", "validator-failed"},
       {"  ERR     Firmware validation failed: exit status 127",
        "Outcome (validator-failed): Validator refused (exit status 127: could not be started: not "
        "found or not "
        "executable; for a script, its interpreter): the package was unpacked, but the "
        "upgrade-started marker stays."},
       {"Successfully upgraded firmware"}},
      {"corrupted package",
       {"--corrupt", "260", "--expect", "refused"},
       {"  ERR     Unable to parse file: Header MD5 check failed",
        "Exit status: 0: the run stopped before the package was verified",
        "Outcome (refused): Rejected: the package failed verification (Header MD5 check failed); "
        "it stays "
        "in the RAM disk and nothing was unpacked."},
       {"mount -t tmpfs", "/tmp/ramdisk/fs-validator /tmp"}},
      {"short of space, nothing to clear",
       {"--free-space", "10M", "--expect", "no-space"},
       {"  DEBUG   Running cleanup to allow for upgrade",
        "  ERR     Unable to sufficiently cleanup the OS", "  | Clearing extra files",
        "Exit status: 0: the run stopped before the package was verified",
        "Outcome (no-space): Stopped: even after the cleanup \"/\" has less than the 25 MiB the "
        "upgrade "
        "needs; the package was not looked at."},
       {"Unable to parse", "Unable to locate"}},
      {"short of space, old logs make room",
       {"--free-space", "20M", "--logs", "3", "--log-size", "2M"},
       {"  | Clearing logs files", "  | Enough space created after clearing old logs",
        "    /home/logs/log-00000.txt.gz  (file 0644, 2.0 MiB (2097152 bytes))",
        "    /home/logs/log-00002.txt.gz  (file 0644, 2.0 MiB (2097152 bytes))",
        "  DEBUG   Successfully upgraded firmware"},
       {"/var/log/messages.3.gz  (", "Unable to sufficiently"}},
      {"no feeder given",
       {"--no-feeder", "--expect", "stopped"},
       {"  ERR     /usr/bin/upgrader: No watchdog provided",
        "Exit status: 0: the run stopped before the package was verified",
        "Outcome (stopped): Stopped at once: no watchdog feeder was given, so nothing was "
        "touched."},
       {"touch /etc/upgrade_started"}},
      {"package not named ud...",
       {"--package-name", "update.pkg", "--expect", "no-package"},
       {"  ERR     Unable to locate upgrade file",
        "Outcome (no-package): Stopped: no package in /tmp/ramdisk/ (its name must begin with "
        "\"ud\")."},
       {}},
  };
  // Each case is a process of its own, so one that fails does not keep the later ones from
  // running.
  for (const Case& c : cases) ExpectReport(c, Rehearse(c.arguments));
}

// Three files have positions 0 to 2, so "c" stands where the validator belongs and draws a second
// warning beside the one about the count. The package still verifies, hence exit status 1; the
// failure comes at extraction, before the RAM disk is mounted afresh, which is why no tmpfs mount
// may appear.
TEST(RehearseTest, GivenPackageWithTooFewInnerFilesFailsAtExtraction) {
  qv::testsupport::ScopedTempDir dir;
  // Stops here when there is no directory, since File would have nothing to build its paths on.
  ASSERT_FALSE(dir.Path().empty());
  ASSERT_TRUE(qv::testsupport::WriteFileBytes(dir.File("three.pkg"),
                                              qv::testsupport::BuildPackageBytes({"a", "b", "c"})));
  const Case c = {
      "three inner files",
      {dir.File("three.pkg"), "--expect", "extract-failed"},
      {"  warning     3 inner files: the device needs 5",
       "  warning     the validator (position 2) is not a runnable program: it begins "
       "with neither \"#!\" nor an ELF header",
       "  DEBUG   Unable to extract files: Invalid offset",
       "Exit status: 1: the package was verified",
       "Outcome (extract-failed): Failed: the package verified but its inner files could not be "
       "extracted (Invalid offset: the package holds fewer than the 5 inner files the "
       "device extracts; 3 inner files: the device needs 5; the validator "
       "(position 2) is not a runnable program: it begins with neither \"#!\" nor an "
       "ELF header)."},
      {"mount -t tmpfs"}};
  // The outcome line joins the device's own error with both warnings, so a change to the wording
  // of either warning has to be made in two expected lines above.
  ExpectReport(c, Rehearse(c.arguments));
}

// Positions 2-4 over the 25 MiB the device guarantees free on "/": a
// warning, as in the tool, and the rehearsed device (with more room) installs
// the package all the same.
TEST(RehearseTest, InnerFilesOverTheGuaranteedFreeSpaceAreWarnedOf) {
  qv::testsupport::ScopedTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  // 27 MiB, that is 28311552 bytes: enough to pass the guaranteed 26214400 by itself, whatever the
  // small files beside it add.
  const std::string kernel(27u << 20, 'k');
  // The validator at position 2 is a script that exits with 0, so it accepts the package and the
  // run can end as installed.
  ASSERT_TRUE(qv::testsupport::WriteFileBytes(
      dir.File("large.pkg"),
      qv::testsupport::BuildPackageBytes({"a", "b", "#!/bin/sh\nexit 0\n", kernel, "db"})));
  // Sums positions 2-4 as the warning does: 17 bytes of validator script, the kernel, and 2 bytes
  // of "db", in all 28311571. The files at positions 0 and 1 are not counted. A change to the
  // script's text must change the 17 too.
  const std::string needed = std::to_string(17 + kernel.size() + 2);
  const Case c = {"large inner files",
                  {dir.File("large.pkg")},
                  {"  warning     positions 2-4 need " + needed +
                       " bytes; the device guarantees 26214400 free on / for their extraction",
                   "  DEBUG   Successfully upgraded firmware"},
                  {}};
  ExpectReport(c, Rehearse(c.arguments));
}

// The upgrader finds the file by its full name but opens the path cut after 17 characters, where
// no file exists. The rehearsal has to tie that "No such file" error to the name, or the report
// would puzzle its reader.
TEST(RehearseTest, APackageNameTheUpgraderCutsIsWarnedOfAndNamedAsTheCause) {
  // 28 characters; the first 17 are "ud-firmware-2.4.1", the part that appears in the cut path.
  const std::string name = "ud-firmware-2.4.1-board7.pkg";
  const std::string warning =
      "the name is 28 characters: the upgrader cuts its path to /tmp/ramdisk//ud-firmware-2.4.1 "
      "(17 characters at most are kept) and cannot open the package";
  const ProgramOutput result = Rehearse({"--package-name", name, "--expect", "refused"});
  // The warning goes to standard error even though the expected outcome makes the run a success,
  // and it is the only text there.
  EXPECT_EQ(result.standardError,
            "rehearse: warning: --package-name " + name + ": " + warning + "\n");
  // The same warning text is looked for twice more in the report: as a line of the set-up and
  // inside the outcome's reason.
  ExpectReport(
      {"long name",
       {},
       {"  warning     " + warning,
        "  ERR     Unable to parse file: Couldn't open file /tmp/ramdisk//ud-firmware-2.4.1: "
        "error: No such file or directory",
        "Outcome (refused): Rejected: the package failed verification (Couldn't open file "
        "/tmp/ramdisk//ud-firmware-2.4.1: error: No such file or directory; " +
            warning + "); it stays in the RAM disk and nothing was unpacked."},
       {}},
      result);
  // Seventeen characters are kept whole: no warning, and the upgrade goes through.
  const ProgramOutput whole = Rehearse({"--package-name", "ud-firmware-2.4.1"});
  // Just at the limit, so neither standard error nor the report may warn; a limit set one too low
  // would show here.
  EXPECT_EQ(whole.standardError, "");
  ExpectReport(
      {"seventeen characters", {}, {"  DEBUG   Successfully upgraded firmware"}, {"warning"}},
      whole);
}

// The producer's signature check before the run, as "upgrade-package verify
// --device-class" makes it: a package signed for qv-test-board, checked for
// that class, another, and a prefix of it (without a key: the class alone).
// This build's program does not look at signatures, so it installs the
// package every time; the check stands beside its outcome.
TEST(RehearseTest, SignatureCheckedForADeviceClass) {
  qv::testsupport::ScopedTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string package = dir.File("ud-signed.pkg");
  ASSERT_TRUE(qv::testsupport::WriteFileBytes(
      package, qv::testsupport::BuildPackageBytes({"a", "b", "#!/bin/sh\nexit 0\n", "k", "db"})));
  // Signs the file in place, once; the cases below all rehearse this same signed package.
  const ProgramOutput signing = qv::testsupport::RunProgram(
      UPGRADE_PACKAGE_PATH, {"sign", "--key", TEST_KEYS "/trusted-a.pem", "--security-version", "3",
                             "--device-class", "qv-test-board", package});
  // Without a signature none of the expected lines below could appear, so the test ends here with
  // the signer's own message.
  ASSERT_EQ(signing.exitStatus, 0) << signing.standardError;
  const std::string key = TEST_KEYS "/trusted-a.pub";
  // The key id belongs to the trusted-a test key. It is written out again in the third case, so
  // replacing that key means changing both.
  const std::string verified = "verified: key id f350e9dad0bcbf93 (" + key +
                               "), security version 3, device class "
                               "qv-test-board";
  // The second and fourth cases need no --expect: the signature check refuses, yet the device
  // installs the package and the rehearsal exits with 0. In the second the minimum version 3
  // equals the signed one and is met, so the class alone is the reason for refusal. In the fourth
  // "qv-test" begins "qv-test-board" but does not match it, as the whole class is compared.
  const Case cases[] = {
      {"own class",
       {"--public-key", key, "--device-class", "qv-test-board", package},
       {"  signature   as \"upgrade-package verify --public-key " + key +
            " --device-class qv-test-board\" checks it: " + verified,
        "  signature (upgrade-package verify): " + verified,
        "  DEBUG   Successfully upgraded firmware"},
       {"warning"}},
      {"another class",
       {"--public-key", key, "--min-security-version", "3", "--device-class", "acme-gw300",
        package},
       {"  signature (upgrade-package verify): refused: Package is for device class "
        "qv-test-board; this device is acme-gw300"},
       {}},
      // The check passes, the device refuses (its name is cut): never "verified".
      {"verified, but refused by the device",
       {"--public-key", key, "--package-name", "ud-firmware-2.4.1-board7.pkg", "--expect",
        "refused", package},
       {"  signature (upgrade-package verify): passed this check (key id f350e9dad0bcbf93 (" + key +
        "), security version 3, device class qv-test-board), but the device refused the package: "
        "Couldn't open file /tmp/ramdisk//ud-firmware-2.4.1: error: No such file or directory"},
       {"verified:"}},
      {"a prefix, without a key",
       {"--device-class", "qv-test", package},
       {"  signature   as \"upgrade-package verify --device-class qv-test\" checks it: refused: "
        "Package is for device class qv-test-board; this device is qv-test"},
       {}},
  };
  for (const Case& c : cases) ExpectReport(c, Rehearse(c.arguments));
}

// A run that touches nothing shows the same free space before and after: the
// installed program is counted in the figure before.
TEST(RehearseTest, FreeSpaceBeforeAndAfterAgreeWhenNothingChanged) {
  // Without a feeder the upgrader stops at once, which gives a run that changes no files.
  const ProgramOutput result = Rehearse({"--no-feeder", "--expect", "stopped"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  std::vector<std::string> figures;
  for (const std::string& line : qv::testsupport::Lines(result.standardOutput)) {
    // Picks the lines that state the free space of "/"; the report has one for the state before
    // the run and one for the state after.
    if (line.find("\"/\" free") == std::string::npos) continue;
    const std::size_t open = line.find('(');
    // Takes the text from the opening bracket up to, but without, the closing one: "(12 bytes)"
    // would give "(12 bytes". The line must hold a bracket, as substr throws when its start is
    // past the end.
    figures.push_back(line.substr(open, line.find(')') - open));
  }
  // Must hold before the two figures are indexed below.
  ASSERT_EQ(figures.size(), 2u) << result.standardOutput;
  // The state before comes from a device without the upgrader, so the figures agree only because
  // AddInstalledProgram takes the program's files off the earlier one in whole pages: a file of
  // 5000 bytes counts as 8192.
  EXPECT_EQ(figures[0], figures[1]) << result.standardOutput;
}

// A package path is checked for its kind before it is read: reading /dev/zero would never end and
// opening the FIFO would wait for a writer, so a check made too late shows up as a test that
// hangs.
TEST(RehearseTest, PackagesThatAreNoRegularFilesAreRefusedWithTheToolsMessage) {
  qv::testsupport::ScopedTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0644), 0);  // opening it would block
  // A directory has a wording of its own, and a missing file gives the system's error text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/zero", "/dev/zero is not a regular file"},
      {dir.File("fifo"), dir.File("fifo") + " is not a regular file"},
      {dir.Path(), dir.Path() + " is a directory, not a package"},
      {dir.File("missing"),
       "Couldn't open file " + dir.File("missing") + ": error: No such file or directory"},
  };
  for (const auto& [path, message] : cases) {
    const ProgramOutput result = Rehearse({path});
    // 3 means that nothing was rehearsed, as opposed to 1 for a rehearsed run with another
    // outcome.
    EXPECT_EQ(result.exitStatus, 3) << path << ": the rehearsal could not run";
    EXPECT_EQ(result.standardError, "rehearse: " + message + "\n");
    // No part of a report may be printed when no run took place.
    EXPECT_EQ(result.standardOutput, "");
  }
}

// The files the program keeps: a floor placed as asked (here a damaged
// one, which a default build never reads) and the outcome record of the
// recording program, before and after the run.
TEST(RehearseTest, StoredFloorAndOutcomeRecordBeforeAndAfter) {
  // Calls RunProgram directly because the recording program takes the place of the usual one. The
  // text form places the bytes just as given, including the newline and the control byte.
  const ProgramOutput result = qv::testsupport::RunProgram(
      REHEARSE_PATH,
      {"--upgrader", RECORDING_UPGRADER_PATH, "--stored-security-version-text", "08\n\x01"});
  // The report escapes the floor's bytes, so the newline and the byte 1 show as \n and \x01 on a
  // single line. The attempt is 1 because no record was there before the run.
  ExpectReport(
      {"recording program",
       {},
       {"  floor       /etc/upgrade_security_version: \"08\\n\\x01\" (the program "
        "keeps no stored floor: it never reads it)",
        "  record      /etc/upgrade_outcome: none before the run",
        "  stored floor /etc/upgrade_security_version: \"08\\n\\x01\" (unchanged)",
        "  outcome record /etc/upgrade_outcome (before the run: absent):", "    outcome=installed",
        "    message=Successfully upgraded firmware", "    package=/tmp/ramdisk//ud-upgrade.pkg",
        "    validator_status=0", "    attempt=1"},
       {}},
      result);
  // The build's own program keeps neither: nothing is shown.
  const ProgramOutput plain = Rehearse({});
  // The space after each word makes the parts match the labels "floor " and "record ", both in the
  // set-up and after the run.
  ExpectReport({"default program", {}, {}, {"floor ", "record "}}, plain);
  const ProgramOutput floor = Rehearse({"--stored-security-version", "7"});
  // A floor that was placed is shown even for a program that keeps none. The number form stores
  // the digits and a newline: 7 becomes "7\n".
  ExpectReport({"default program with a floor",
                {},
                {"  stored floor /etc/upgrade_security_version: \"7\\n\" (unchanged)"},
                {"outcome record"}},
               floor);
}

// The exit status tells the outcome: 0 applied, 1 not applied (said on
// standard error), 3 not rehearsed; --expect makes 0 the expected outcome.
TEST(RehearseTest, ExitStatusTellsTheOutcome) {
  struct Run {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  };
  // The status follows the expectation when there is one: an applied upgrade exits with 1 if
  // "refused" was expected, and a refusing validator with 0 if that was. The last run passes
  // --upgrader a second time, after the one Rehearse adds, and the message shows that the later
  // path is used.
  const Run runs[] = {
      {{}, 0, ""},
      {{"--validator-status", "2"}, 1, "rehearse: the outcome was validator-failed\n"},
      {{"--validator-status", "2", "--expect", "validator-failed"}, 0, ""},
      {{"--expect", "refused"},
       1,
       "rehearse: the outcome was installed, not the expected refused\n"},
      {{"--corrupt", "260", "--expect", "installed"},
       1,
       "rehearse: the outcome was refused, not the expected installed\n"},
      {{"--upgrader", "/nonexistent/upgrader"},
       3,
       "rehearse: no upgrader program at \"/nonexistent/upgrader\" (build it, or name it with "
       "--upgrader)\n"},
  };
  for (const Run& run : runs) {
    const ProgramOutput result = Rehearse(run.arguments);
    EXPECT_EQ(result.exitStatus, run.status) << result.standardError;
    EXPECT_EQ(result.standardError, run.error);
  }
}

// Bad arguments are refused with status 2 before any file or device is touched: a.pkg and b.pkg do
// not exist, yet the message is about usage and not about a file that cannot be opened.
TEST(RehearseTest, UsageErrorsAndHelpNeedNoDevice) {
  const ProgramOutput help = Rehearse({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // With 0 as the last position, rfind tests only the start of the text, so this asks whether the
  // help begins with these words.
  EXPECT_EQ(help.standardOutput.rfind("Usage: rehearse", 0), 0u);
  // 4294967296 is one more than the largest 32-bit unsigned value, the first number that must be
  // out of range. The slash in "qv-test-board/2" is what makes that class invalid; its length is
  // well within 32.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "rehearse: unknown option --bogus (see rehearse --help)\n"},
      {{"--free-space", "lots"},
       "rehearse: --free-space: \"lots\" is not a byte count (digits, optionally followed by K, "
       "M or G) (see rehearse --help)\n"},
      {{"a.pkg", "--validator-status", "1"},
       "rehearse: --validator-status applies to the demo package only, not to PACKAGE (see "
       "rehearse --help)\n"},
      {{"a.pkg", "b.pkg"}, "rehearse: expected at most one PACKAGE (see rehearse --help)\n"},
      {{"--stored-security-version", "1", "--stored-security-version-text", "1"},
       "rehearse: --stored-security-version and --stored-security-version-text: choose one (see "
       "rehearse --help)\n"},
      {{"--stored-security-version", "4294967296"},
       "rehearse: --stored-security-version: \"4294967296\" is out of range (at most "
       "4294967295) (see rehearse --help)\n"},
      {{"--expect", "upgraded"},
       "rehearse: --expect: \"upgraded\" is not an outcome (installed, refused, "
       "validator-failed, extract-failed, install-failed, no-package, ramdisk-refused, "
       "no-space, stopped) (see rehearse --help)\n"},
      {{"--device-class", "qv-test-board/2"},
       "rehearse: --device-class: \"qv-test-board/2\" is not a device class: 1 to 32 characters "
       "of A-Z, a-z, 0-9, '.', '_' and '-' (see rehearse --help)\n"},
  };
  for (const auto& [arguments, error] : cases) {
    const ProgramOutput result = Rehearse(arguments);
    EXPECT_EQ(result.exitStatus, 2) << error;
    EXPECT_EQ(result.standardError, error);
    // Errors go to standard error alone, so a script that reads the report never gets a message in
    // its place.
    EXPECT_EQ(result.standardOutput, "");
  }
}

}  // namespace
}  // namespace qv::tools::rehearse
