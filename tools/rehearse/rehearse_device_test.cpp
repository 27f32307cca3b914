// Rehearsals of the device's own program: the static ARM upgrader under
// qemu-arm in the sandbox (--arm) and on the emulated ARM board (--board),
// checked by what their reports say. They need root, the ARM builds, the
// board's parts (scripts/board-kit) and qemu; scripts/test-rehearse-device
// makes those and runs them (label rehearse-device). Anything missing fails
// the test: nothing falls back to the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "testsupport/program_run.h"
#include "testsupport/scoped_temp_dir.h"

namespace qv::tools::rehearse {
namespace {

using qv::testsupport::ProgramOutput;

ProgramOutput Rehearse(const std::vector<std::string>& arguments) {
  return qv::testsupport::RunProgram(REHEARSE_PATH, arguments);
}

bool HasLine(const std::string& report, const std::string& line) {
  return ("\n" + report).find("\n" + line + "\n") != std::string::npos;
}

// The first line that starts with `prefix`, or "".
std::string LineStarting(const std::string& report, const std::string& prefix) {
  for (const std::string& line : qv::testsupport::Lines(report)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

// Exit status 0: the upgrade was applied (on the board: and the board
// reset), or with --expect the outcome was the expected one.
void ExpectLines(const ProgramOutput& result, const std::vector<std::string>& lines) {
  ASSERT_EQ(result.exitStatus, 0) << "not the expected outcome, or the rehearsal did not run:\n"
                                  << result.standardError;
  for (const std::string& line : lines) {
    EXPECT_TRUE(HasLine(result.standardOutput, line))
        << "missing line: " << line << "\nin report:\n"
        << result.standardOutput;
  }
}

// "  Board reset N.NN s after the upgrader exited", with N.NN about the
// hand-off's 5 s (the margins allow for a loaded machine).
void ExpectReset(const std::string& report) {
  const std::string line = LineStarting(report, "  Board reset ");
  ASSERT_FALSE(line.empty()) << report;
  const std::string suffix = " s after the upgrader exited";
  ASSERT_GT(line.size(), suffix.size());
  EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
  const double seconds = std::atof(line.c_str() + 14);
  EXPECT_GT(seconds, 2.5) << line;
  EXPECT_LT(seconds, 15.0) << line;
}

std::string Program(const std::string& path, const std::string& what) {
  return "  program     " + path + ": " + what;
}

const char kApplied[] =
    "Outcome (installed): Upgrade applied: the package was unpacked into a fresh RAM disk and the "
    "validator "
    "accepted it (the upgrade-started marker is gone).";

TEST(RehearseArmTest, StaticArmProgramUnderQemuInTheSandbox) {
  const ProgramOutput result = Rehearse({"--arm", "--upgrader", ARM_UPGRADER});
  ExpectLines(result, {"Rehearsal: the upgrader on a sandboxed device, under qemu-arm (ARM926, "
                       "Linux 2.6.35)",
                       Program(ARM_UPGRADER, "ARM 32-bit, static, default build (no trusted keys)"),
                       "  watchdog called with: /dev/watchdog -T 5",
                       "Validator: exit status 0 (accepted)", kApplied});
  const std::string syscalls = LineStarting(result.standardOutput, "  system calls: ");
  const std::size_t kinds = syscalls.find(" kinds");
  ASSERT_NE(kinds, std::string::npos) << result.standardOutput;
  EXPECT_EQ(syscalls.substr(kinds), " kinds, all known to Linux 2.6.35") << result.standardOutput;
}

TEST(RehearseArmTest, HostProgramAndArmValidatorAreNamed) {
  const ProgramOutput host = Rehearse({"--arm", "--upgrader", HOST_UPGRADER});
  EXPECT_EQ(host.exitStatus, 3) << "not rehearsed";
  EXPECT_NE(host.standardError.find("is x86-64, not an ARM 32-bit program"), std::string::npos)
      << host.standardError;
  const ProgramOutput arm = Rehearse({"--upgrader", ARM_UPGRADER});
  EXPECT_EQ(arm.exitStatus, 3) << "not rehearsed";
  EXPECT_NE(arm.standardError.find("rehearse it with --arm"), std::string::npos)
      << arm.standardError;
}

TEST(RehearseBoardTest, DemoPackage) {
  const ProgramOutput result = Rehearse({"--board", "--upgrader", ARM_UPGRADER});
  ExpectLines(
      result,
      {"Rehearsal: the upgrader on the emulated ARM board",
       Program(ARM_UPGRADER, "ARM 32-bit, static, default build (no trusted keys)"),
       "  note        the board is close to the device, not the device: an ARMv6 core "
       "with an FPU and Linux 6.1, where the device has an ARMv5TE core without one and "
       "Linux 2.6.35",
       "  ERR     Upg: V0.0.1: Beginning upgrade", "  DEBUG   Successfully upgraded firmware",
       // The board's demo package installs with the example installer.
       "  | install-firmware: installed fw-e9bb3abc", "   1  touch /etc/upgrade_started",
       "   4  /tmp/feeder &", "  | feeder: feeding /dev/watchdog",
       "Validator: exit status 0 (accepted)", "Exit status: 1: the package was verified",
       "  service-manager: received SIGINT and stopped",
       "  watchdog feeder: was started; /tmp/feeder deleted", kApplied});
  ExpectReset(result.standardOutput);
  EXPECT_EQ(result.standardOutput.find("Changes to the file tree"), std::string::npos);
}

// A maker's validator is an ARM program: it runs on the board, and once
// more under qemu-arm as the device's core, with its system calls checked.
TEST(RehearseBoardTest, ValidatorIsAStaticArmProgram) {
  qv::testsupport::ScopedTempDir directory;
  const std::string dir = directory.Path();
  for (const char* name : {"manifest", "notes", "kernel_image", "filesystem.db"}) {
    qv::testsupport::RunProgram("/bin/sh",
                                {"-c", std::string("echo ") + name + " > " + dir + "/" + name});
  }
  const std::string package = dir + "/ud-arm.pkg";
  const ProgramOutput created = qv::testsupport::RunProgram(
      UPGRADE_PACKAGE_PATH, {"create", package, dir + "/manifest", dir + "/notes", BOARD_VALIDATOR,
                             dir + "/kernel_image", dir + "/filesystem.db"});
  ASSERT_EQ(created.exitStatus, 0) << created.standardError;

  const ProgramOutput sandbox = Rehearse({package});
  EXPECT_NE(sandbox.standardError.find("the validator is an ARM program, which the sandbox cannot "
                                       "run; rehearse on the emulated ARM board with --board"),
            std::string::npos)
      << sandbox.standardError;

  const ProgramOutput result = Rehearse({"--board", "--upgrader", ARM_UPGRADER, package});
  ExpectLines(result,
              {"  | validator program: /tmp/ramdisk/kernel_image holds 13 bytes",
               "Validator: exit status 0 (accepted)", kApplied,
               "  validator on the device's core (qemu-arm -cpu arm926, Linux 2.6.35): exit "
               "status 0"});
  EXPECT_NE(LineStarting(result.standardOutput, "  | validator program: ran on armv6l"), "")
      << result.standardOutput;
  const std::string syscalls = LineStarting(result.standardOutput, "  system calls: the validator");
  EXPECT_NE(syscalls.find("all known to Linux 2.6.35"), std::string::npos) << result.standardOutput;
  ExpectReset(result.standardOutput);
}

TEST(RehearseBoardTest, DamagedPackageIsRefusedAndTheBoardResets) {
  const ProgramOutput result =
      Rehearse({"--board", "--upgrader", ARM_UPGRADER, "--corrupt", "2000", "--expect", "refused"});
  ExpectLines(result, {"  ERR     Unable to parse file: Header MD5 check failed",
                       "Exit status: 0: the run stopped before the package was verified",
                       "  /etc/upgrade_started: created by the run, still present",
                       "Validator: did not run",
                       "Outcome (refused): Rejected: the package failed verification (Header MD5 "
                       "check "
                       "failed); it stays in the RAM disk and nothing was unpacked."});
  ExpectReset(result.standardOutput);
}

// A package with a shell validator, signed by trusted-a from security
// version 3 for `deviceClass`, in `dir`.
std::string SignedPackage(const std::string& dir, const std::string& deviceClass) {
  const std::string package = dir + "/signed.pkg";
  for (const char* name : {"manifest", "notes", "kernel_image", "filesystem.db"}) {
    qv::testsupport::RunProgram("/bin/sh",
                                {"-c", std::string("echo ") + name + " > " + dir + "/" + name});
  }
  qv::testsupport::RunProgram("/bin/sh",
                              {"-c", "printf '#!/bin/sh\\nexit 0\\n' > " + dir + "/fs-validator"});
  ProgramOutput step = qv::testsupport::RunProgram(
      UPGRADE_PACKAGE_PATH, {"create", package, dir + "/manifest", dir + "/notes",
                             dir + "/fs-validator", dir + "/kernel_image", dir + "/filesystem.db"});
  EXPECT_EQ(step.exitStatus, 0) << step.standardError;
  step = qv::testsupport::RunProgram(
      UPGRADE_PACKAGE_PATH, {"sign", "--key", TEST_KEYS "/trusted-a.pem", "--security-version", "3",
                             "--device-class", deviceClass, package});
  EXPECT_EQ(step.exitStatus, 0) << step.standardError;
  return package;
}

const char kSigningProgram[] =
    "ARM 32-bit, static, signing build (trusts f350e9dad0bcbf93, acba3968c4edf22f; minimum "
    "security version 3; device class qv-test-board; stored floor /etc/upgrade_security_version)";

// A signing build on the board, with a package signed by a trusted key for
// its class: the program line names its keys and class, and the producer's
// check, for the class from the program's build note, stands beside. The
// recording program stores the package's version over the floor of 2 and
// leaves its record, both read back from the board.
TEST(RehearseBoardTest, SigningBuildAndSignedPackage) {
  qv::testsupport::ScopedTempDir directory;
  const std::string package = SignedPackage(directory.Path(), "qv-test-board");
  const std::string key = TEST_KEYS "/trusted-a.pub";
  const std::string verified = "verified: key id f350e9dad0bcbf93 (" + key +
                               "), security version 3, device class qv-test-board";
  const ProgramOutput result =
      Rehearse({"--board", "--upgrader", ARM_SIGNING_RECORDING_UPGRADER, "--public-key", key,
                "--min-security-version", "3", "--stored-security-version", "2", package});
  ExpectLines(result,
              {Program(ARM_SIGNING_RECORDING_UPGRADER,
                       std::string(kSigningProgram, sizeof kSigningProgram - 2) +
                           "; outcome record /etc/upgrade_outcome)"),
               "  floor       /etc/upgrade_security_version: \"2\\n\"",
               "  stored floor /etc/upgrade_security_version: \"3\\n\" (before the run: "
               "\"2\\n\")",
               "  outcome record /etc/upgrade_outcome (before the run: absent):",
               "    outcome=installed", "    key_id=f350e9dad0bcbf93", "    security_version=3",
               "    device_class=qv-test-board", "    validator_status=0",
               "  signature   as \"upgrade-package verify --public-key " + key +
                   " --min-security-version 3 --device-class qv-test-board\" checks it (the "
                   "device class and the minimum security version are the program's own): " +
                   verified,
               "Validator: exit status 0 (accepted)", kApplied,
               "  signature (upgrade-package verify): " + verified});
  EXPECT_NE(LineStarting(result.standardOutput, "  | Signature verified: key f350e9dad0bcbf93"), "")
      << result.standardOutput;
  ExpectReset(result.standardOutput);
}

// The floor the rehearsal stores raises the check's minimum, as it raises
// the device's: a package of version 3 over a stored 4 is refused by both.
TEST(RehearseArmTest, StoredFloorRaisesTheCheckAsTheDevice) {
  qv::testsupport::ScopedTempDir directory;
  const std::string package = SignedPackage(directory.Path(), "qv-test-board");
  const std::string key = TEST_KEYS "/trusted-a.pub";
  const std::string refusal = "Package security version 3 is below the minimum 4";
  const ProgramOutput result =
      Rehearse({"--arm", "--upgrader", ARM_SIGNING_UPGRADER, "--public-key", key,
                "--stored-security-version", "4", "--expect", "refused", package});
  ExpectLines(result, {"  ERR     Unable to parse file: " + refusal,
                       "  signature (upgrade-package verify): refused: " + refusal});
  EXPECT_NE(LineStarting(result.standardOutput,
                         "  signature   as \"upgrade-package verify --public-key " + key +
                             " --min-security-version 4 --device-class qv-test-board\" checks it"),
            "")
      << result.standardOutput;
}

// Another model's package on the signing build: the producer's check, for
// the program's class and with the program's minimum security version (a
// different one given is warned of), and the device agree in refusing it.
TEST(RehearseArmTest, SigningBuildRefusesAnotherClassAsTheCheckDoes) {
  qv::testsupport::ScopedTempDir directory;
  const std::string package = SignedPackage(directory.Path(), "acme-gw300");
  const std::string key = TEST_KEYS "/trusted-a.pub";
  const std::string refusal =
      "Package is for device class acme-gw300; this device is qv-test-board";
  const ProgramOutput result =
      Rehearse({"--arm", "--upgrader", ARM_SIGNING_UPGRADER, "--public-key", key,
                "--min-security-version", "2", "--expect", "refused", package});
  ExpectLines(result,
              {Program(ARM_SIGNING_UPGRADER, kSigningProgram),
               "  warning     --min-security-version 2: the program is a signing build whose "
               "minimum security version is 3 (from its build note); the check uses 3",
               "  signature   as \"upgrade-package verify --public-key " + key +
                   " --min-security-version 3 --device-class qv-test-board\" checks it (the "
                   "device class and the minimum security version are the program's own): "
                   "refused: " +
                   refusal,
               "  ERR     Unable to parse file: " + refusal,
               "  signature (upgrade-package verify): refused: " + refusal});
  EXPECT_NE(LineStarting(result.standardOutput,
                         "Outcome (refused): Rejected: the package failed "
                         "verification (" +
                             refusal),
            "")
      << result.standardOutput;

  // Checked for the package's class, it passes; the rehearsal warns that
  // this program is for another, and never calls it verified beside the
  // device's refusal.
  const ProgramOutput given =
      Rehearse({"--arm", "--upgrader", ARM_SIGNING_UPGRADER, "--public-key", key, "--device-class",
                "acme-gw300", "--expect", "refused", package});
  ExpectLines(given, {"  warning     --device-class acme-gw300: the program is a signing build for "
                      "device class qv-test-board and refuses packages for another",
                      "  ERR     Unable to parse file: " + refusal});
  EXPECT_NE(LineStarting(given.standardOutput,
                         "  signature (upgrade-package verify): passed this check (key id "
                         "f350e9dad0bcbf93"),
            "")
      << given.standardOutput;
  EXPECT_NE(given.standardOutput.find("but the device refused the package: " + refusal),
            std::string::npos)
      << given.standardOutput;
  EXPECT_EQ(given.standardOutput.find("verified: key id"), std::string::npos)
      << given.standardOutput;
}

// A row of a power-cut report's table: the line, what the cut left and the
// properties that failed (the columns are 14, 42, 62 and 30 wide).
struct CutRow {
  std::string line;
  std::string left;
  std::string failed;
};

// The table's rows, by their cut point.
std::map<std::string, CutRow> CutRows(const std::string& report) {
  std::map<std::string, CutRow> rows;
  bool inTable = false;
  for (const std::string& line : qv::testsupport::Lines(report)) {
    if (line.rfind("  cut at ", 0) == 0) {
      inTable = true;
    } else if (inTable && line.size() > 154 && line.rfind("  ", 0) == 0 && line[2] != ' ') {
      std::string left = line.substr(60, 62);
      while (!left.empty() && left.back() == ' ') left.pop_back();
      rows[line.substr(2, line.find(' ', 2) - 2)] = {line, left, line.substr(154)};
    } else {
      inTable = false;
    }
  }
  return rows;
}

// A power-cut campaign with the maker's signed package, the signing program
// with an outcome record and a check script that calls the device unsound
// while an upgrade is half done (its marker on the card): the report names
// the cut points where the check failed, and only there, while every
// property of the program's own held. Then one of its cut points replayed
// with --power-cut-at, on a card made afresh: the same uncut run, the same
// outcome and the same files at that point.
TEST(RehearseBoardTest, PowerCutCampaignWithACheckAndAReplay) {
  qv::testsupport::ScopedTempDir directory;
  const std::string package = SignedPackage(directory.Path(), "qv-test-board");
  const std::string check = directory.File("check-no-upgrade-under-way");
  qv::testsupport::RunProgram(
      "/bin/sh", {"-c",
                  "printf '#!/bin/sh\\n[ ! -e /etc/upgrade_started ] || "
                  "{ echo upgrade half done; exit 1; }\\necho no upgrade under way\\n' > " +
                      check + " && chmod 755 " + check});
  const ProgramOutput campaign =
      Rehearse({"--board", "--upgrader", ARM_BOARD_UPGRADER, "--power-cuts", "2", "--jobs", "3",
                "--check", check, package});
  EXPECT_EQ(campaign.exitStatus, 1)
      << "a check failed: " << campaign.standardOutput << campaign.standardError;
  EXPECT_TRUE(HasLine(campaign.standardOutput, "  check       " + check))
      << campaign.standardOutput;
  const std::map<std::string, CutRow> rows = CutRows(campaign.standardOutput);
  ASSERT_EQ(rows.size(), 2u) << campaign.standardOutput;
  unsigned unsound = 0;
  for (const auto& [at, row] : rows) {
    if (row.left.rfind("marker,", 0) == 0) {
      ++unsound;
      EXPECT_EQ(row.failed, "check after the cut") << row.line;
      EXPECT_NE(row.left.find(", check failed"), std::string::npos) << row.line;
    } else {
      EXPECT_EQ(row.failed, "-") << row.line;
    }
    // The next attempt installs whatever the check said.
    EXPECT_NE(row.line.find("installed"), std::string::npos) << row.line;
  }
  // Cut points over the validator's run find the marker there.
  EXPECT_GE(unsound, 1u) << campaign.standardOutput;
  const std::vector<std::string> lines = qv::testsupport::Lines(campaign.standardOutput);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "power cuts: 2 cut, " + std::to_string(2 - unsound) + " recovered, " +
                              std::to_string(unsound) + " torn, 0 leftovers, deterministic: yes")
      << campaign.standardOutput;

  const std::string point = rows.begin()->first;
  const ProgramOutput replay =
      Rehearse({"--board", "--upgrader", ARM_BOARD_UPGRADER, "--power-cut-at", point, "--jobs", "3",
                "--check", check, package});
  const std::map<std::string, CutRow> replayed = CutRows(replay.standardOutput);
  ASSERT_EQ(replayed.size(), 1u) << replay.standardOutput << replay.standardError;
  EXPECT_EQ(replayed.begin()->second.line, rows.begin()->second.line);
  EXPECT_EQ(LineStarting(replay.standardOutput, "  uncut run: "),
            LineStarting(campaign.standardOutput, "  uncut run: "));
  EXPECT_EQ(replay.exitStatus, rows.begin()->second.failed == "-" ? 0 : 1) << replay.standardError;
}

// A program without an outcome record: start-up could never tell that the
// package installed, so the campaign stops after the uncut run and says why.
TEST(RehearseBoardTest, PowerCutsNeedAnOutcomeRecord) {
  const ProgramOutput result =
      Rehearse({"--board", "--upgrader", ARM_UPGRADER, "--power-cuts", "1"});
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_NE(result.standardError.find("it left no outcome record in /etc/upgrade_outcome"),
            std::string::npos)
      << result.standardError;
}

}  // namespace
}  // namespace qv::tools::rehearse
