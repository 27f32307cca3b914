/*
 * Checks which directories the program accepts as its RAM disk, and that a refused one leaves the
 * device untouched. A table pairs a change to the base device with the expected outcome, log
 * lines, and the place and owner of the package. The device builder applies that change and hands
 * back the package bytes, and the expectation function needs those same bytes to compare with the
 * state after the run. Scripts run as other users report their progress through empty files in the
 * record directory, which the checks read to tell whether a race really took place.
 */
#include "testsupport/ramdisk_e2e_cases.h"

#include <gtest/gtest.h>

namespace qv::upgrader::e2e {

namespace {

using sandbox::DeviceEntry;
using sandbox::DeviceLayout;
using sandbox::RunResult;
using Strings = std::vector<std::string>;

constexpr char kSuccess[] = "<15>Successfully upgraded firmware\n";
// Where a link planted at the start-up marker points: the marker's touch
// would create it as root.
constexpr char kPlantedMarkerTarget[] = "/etc/qel-planted";
// A directory of root's that a link in the RAM disk's place leads to, with a
// file of one of the installed names in it.
constexpr char kVictimDirectory[] = "/srv/programs";
constexpr char kVictimFile[] = "/srv/programs/kernel_image";
constexpr char kVictimContents[] = "root's own kernel image\n";
// The delivery agent's uid and group.
constexpr unsigned kAgentId = 1001;

std::string Record(const std::string& name) {
  return std::string(sandbox::RecordDirectory()) + "/" + name;
}

// The program's command lines: the recording shell also has the lines of
// the other users' set-ups, which run before the program starts.
Strings ProgramCommands(const RunResult& result) {
  Strings commands = result.shellCommands;
  // Only leading lines are dropped, and they are known by this exact text, so a set-up script has
  // to contain it or its line would be counted as one of the program's commands.
  while (!commands.empty() && commands.front().find("touch \"$READY\"") != std::string::npos) {
    commands.erase(commands.begin());
  }
  return commands;
}

std::string Refusal(const std::string& fault) {
  return "<11>Unable to use the RAM disk /tmp/ramdisk: " + fault + "\n";
}

// The racer of the review, once the package it delivered in a directory of
// its own is gone (deleted by the program): the directory renamed aside and
// a link to root's directory in its place, so that the re-mount and the
// moves that follow would land there.
std::string SwapForALinkOnceThePackageIsGone() {
  // The loop ends only when the package disappears, and the link is made only if the rename
  // worked. The racer-linked record thus appears only after a completed swap, and its absence
  // shows that none happened.
  return std::string(
             "while [ -e /tmp/ramdisk/ud-package ]; do sleep 0.01; done; "
             "mv /tmp/ramdisk /tmp/ramdisk-aside && ln -s ") +
         kVictimDirectory + " /tmp/ramdisk && touch " + Record("racer-linked");
}

void AddVictim(DeviceLayout& layout) {
  layout.entries.push_back(DeviceEntry::File(kVictimFile, kVictimContents, 0755));
}

}  // namespace

// The flag affects only the last case: a RAM disk that everyone can write is either refused or
// installed from with a warning. The other cases expect the same of both kinds of build.
std::vector<RamDiskCase> RamDiskCases(bool refusesWritableByOthers) {
  std::vector<RamDiskCase> cases;
  // Leaves the name /tmp/ramdisk free for another user's script to take. The cases capture this by
  // value because they are run after this function has returned.
  const auto noRamDisk = [](DeviceLayout& layout) {
    layout.ramdiskMounted = false;
    layout.ramdiskPresent = false;
  };
  cases.push_back({"OtherUsersDirectoryWithAPackage",
                   [noRamDisk](DeviceLayout& layout, const std::string&) {
                     noRamDisk(layout);
                     AddVictim(layout);
                     // The ready file is touched before the swap loop. In a refused run the
                     // package stays where it is and the loop does not end, so a touch placed
                     // after it would never happen.
                     AddOtherUserSetup(
                         layout, "ramdisk",
                         std::string("mkdir /tmp/ramdisk && cp ") + kDeliveredPackage +
                             " /tmp/ramdisk/ud-package && ln -s " + kPlantedMarkerTarget +
                             " /tmp/ramdisk/qel-wait-during-startup && touch \"$READY\" && " +
                             SwapForALinkOnceThePackageIsGone());
                   },
                   RamDiskOutcome::kRefusedBeforeStartUp,
                   {Refusal("owned by uid 1000")},
                   "/tmp/ramdisk/ud-package",
                   kOtherUid});
  // The package is looked for afterwards in the directory behind the link, where it really lies.
  cases.push_back({"LinkToAnotherUsersDirectory",
                   [noRamDisk](DeviceLayout& layout, const std::string&) {
                     noRamDisk(layout);
                     AddOtherUserSetup(layout, "ramdisk",
                                       std::string("mkdir /tmp/theirs && cp ") + kDeliveredPackage +
                                           " /tmp/theirs/ud-package && ln -s " +
                                           kPlantedMarkerTarget +
                                           " /tmp/theirs/qel-wait-during-startup && "
                                           "ln -s /tmp/theirs /tmp/ramdisk && touch \"$READY\"");
                   },
                   RamDiskOutcome::kRefusedBeforeStartUp,
                   {Refusal("a symbolic link")},
                   "/tmp/theirs/ud-package",
                   kOtherUid});
  cases.push_back({"FileInItsPlace",
                   [noRamDisk](DeviceLayout& layout, const std::string&) {
                     noRamDisk(layout);
                     // Nothing exists at /tmp/ramdisk yet, so cp creates a plain file of that
                     // name, and the package itself is what stands in the directory's place.
                     AddOtherUserSetup(layout, "ramdisk",
                                       std::string("cp ") + kDeliveredPackage +
                                           " /tmp/ramdisk && touch \"$READY\"");
                   },
                   RamDiskOutcome::kRefusedBeforeStartUp,
                   {Refusal("not a directory")},
                   "/tmp/ramdisk",
                   kOtherUid});
  cases.push_back({"OfAnotherUid",
                   [](DeviceLayout& layout, const std::string& package) {
                     // Here the RAM disk is the device's own and only its owner is wrong. The
                     // package is a layout entry, not another user's copy, hence the expected
                     // owner 0.
                     layout.ramdiskUid = kOtherUid;
                     layout.ramdiskGid = kOtherUid;
                     layout.entries.push_back(DeviceEntry::File(kPackagePath, package));
                   },
                   RamDiskOutcome::kRefusedBeforeStartUp,
                   {Refusal("owned by uid 1000")},
                   kPackagePath,
                   0});
  // The racer again, with no RAM disk at the start: its directory appears
  // after the check before the start-up actions, and is met by the one at
  // discovery.
  cases.push_back({"OtherUsersDirectoryMadeAfterTheStartUpCheck",
                   [noRamDisk](DeviceLayout& layout, const std::string&) {
                     noRamDisk(layout);
                     AddVictim(layout);
                     // The start-up marker tells the script that the first check has passed. The
                     // directory is filled under another name and then renamed, so discovery
                     // cannot meet it without its package or with half of one.
                     AddOtherUserSetup(
                         layout, "ramdisk",
                         std::string("touch \"$READY\" && "
                                     "while [ ! -e /etc/upgrade_started ]; do sleep 0.01; done; "
                                     "mkdir /tmp/ramdisk-new && cp ") +
                             kDeliveredPackage +
                             " /tmp/ramdisk-new/ud-package && "
                             "mv /tmp/ramdisk-new /tmp/ramdisk && touch " +
                             Record("racer-delivered") + " && " +
                             SwapForALinkOnceThePackageIsGone());
                   },
                   RamDiskOutcome::kRefusedAtDiscovery,
                   {Refusal("owned by uid 1000")},
                   "/tmp/ramdisk/ud-package",
                   kOtherUid});
  // A delivery agent that is not root delivers through the RAM disk's group.
  cases.push_back({"GroupWritableForTheDeliveryAgent",
                   [](DeviceLayout& layout, const std::string&) {
                     // Write permission for the group alone is accepted without a warning, so the
                     // success line is the only one expected after the banner.
                     layout.ramdiskMode = 0775;
                     layout.ramdiskGid = kAgentId;
                     AddOtherUserSetup(layout, "agent",
                                       std::string("cp ") + kDeliveredPackage + " " + kPackagePath +
                                           " && touch \"$READY\"",
                                       kAgentId);
                   },
                   RamDiskOutcome::kInstalled,
                   {kSuccess},
                   "",
                   0});
  const auto openToEveryone = [](DeviceLayout& layout, const std::string& package) {
    // The sticky bit does not excuse the directory: write permission for others is still refused
    // or warned about.
    layout.ramdiskMode = 01777;
    layout.entries.push_back(DeviceEntry::File(kPackagePath, package));
  };
  if (refusesWritableByOthers) {
    cases.push_back({"OpenToEveryone",
                     openToEveryone,
                     RamDiskOutcome::kRefusedBeforeStartUp,
                     {Refusal("writable by others")},
                     kPackagePath,
                     0});
  } else {
    cases.push_back({"OpenToEveryoneWarns",
                     openToEveryone,
                     RamDiskOutcome::kInstalled,
                     {"<12>The RAM disk /tmp/ramdisk is writable by others\n", kSuccess},
                     "",
                     0});
  }
  return cases;
}

DeviceLayout RamDiskCaseDevice(const RamDiskCase& c, const PackageMaker& makePackage,
                               std::string& package) {
  package = makePackage(FiveInnerFiles(ValidatorScript(0)));
  DeviceLayout layout = BaseDevice();
  layout.entries.push_back(DeviceEntry::File(kDeliveredPackage, package));
  // Runs last so that a case can override what the base device sets. The copy added just before
  // gives the other users' scripts a package to deliver.
  c.prepare(layout, package);
  return layout;
}

void ExpectRamDiskCase(const RamDiskCase& c, const std::string& package, const RunResult& result) {
  Strings log{kBanner};
  log.insert(log.end(), c.log.begin(), c.log.end());
  EXPECT_EQ(LogLines(result), log);
  // Expected for every outcome, so a refusal must not skip the watchdog call.
  EXPECT_EQ(result.watchdogCalls, (std::vector<Strings>{{"/dev/watchdog", "-T", "5"}}));
  if (c.outcome == RamDiskOutcome::kInstalled) {
    // Status 1 goes with an installed package and 0 with a refusal, the reverse of the usual
    // meaning.
    EXPECT_EQ(result.exitStatus, 1);
    ExpectInstalledFiles(result, FiveInnerFiles(ValidatorScript(0)));
    EXPECT_EQ(RecordText(result, "validator-tag"), "validator\n");
    EXPECT_FALSE(Exists(result, "/etc/upgrade_started"));
    return;
  }
  EXPECT_EQ(result.exitStatus, 0);
  if (c.outcome == RamDiskOutcome::kRefusedBeforeStartUp) {
    // No marker, no SIGINT, no feeder: the hand-off alone.
    EXPECT_EQ(ProgramCommands(result), HandOffCommands());
    EXPECT_FALSE(Exists(result, "/etc/upgrade_started"));
    EXPECT_EQ(RecordText(result, "service-manager"), "(no record)");
  } else {
    // An empty record means that the racer's touch ran, while a missing one reads "(no record)".
    // Without this check the case could be judged although the directory came too late.
    EXPECT_EQ(RecordText(result, "racer-delivered"), "")
        << "the other user's RAM disk did not appear before discovery";
    EXPECT_EQ(ProgramCommands(result), Concat({StartupCommands(), HandOffCommands()}));
  }
  // Nothing taken over, created or changed.
  const sandbox::FileState* delivered = result.Find(c.packageAt);
  // Fatal because the pointer is used right below.
  ASSERT_NE(delivered, nullptr) << c.packageAt;
  EXPECT_EQ(delivered->type, sandbox::EntryType::File);
  EXPECT_EQ(delivered->uid, c.packageUid);
  EXPECT_EQ(delivered->mode, 0644u);
  // Compared as a bool so that a mismatch does not print the whole binary package.
  EXPECT_TRUE(delivered->contents == package);
  EXPECT_FALSE(Exists(result, kPlantedMarkerTarget));
  EXPECT_EQ(RecordText(result, "racer-linked"), "(no record)");
  // Files of the package must not turn up in /tmp, since a refused package is not unpacked.
  for (const char* path : {"/tmp/fs-validator", "/tmp/kernel_image", "/tmp/filesystem.db"}) {
    EXPECT_FALSE(Exists(result, path)) << path;
  }
  EXPECT_EQ(RecordText(result, "validator-tag"), "(no record)");
  const sandbox::FileState* victim = result.Find(kVictimFile);
  // Only the two swap cases plant this file; in the others there is nothing to compare.
  if (victim != nullptr) {
    EXPECT_EQ(victim->contents, kVictimContents);
  }
  for (const sandbox::MountState& mount : result.finalMounts) {
    // A mount here would mean that the re-mount had followed the racer's link into root's
    // directory.
    EXPECT_NE(mount.mountPoint, kVictimDirectory);
  }
}

}  // namespace qv::upgrader::e2e
