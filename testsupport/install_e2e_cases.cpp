/*
 * Builds the tables of install cases and judges the run of each. A case carries its payloads, a
 * function that changes the device, the log expected after the banner and optional further checks.
 * InstallCaseDevice puts the package on the base device and then applies the case's changes. Once
 * the caller has run that device, ExpectInstallCase compares the whole log and lets the last
 * expected line choose what the final tree and the commands must show: installed, refused before
 * extraction, or moved but not run. Scripts inside the device report through files in the record
 * directory.
 */
#include "testsupport/install_e2e_cases.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv::upgrader::e2e {

namespace {

using sandbox::DeviceEntry;
using sandbox::DeviceLayout;
using sandbox::RunResult;

// The priority prefix and the line end are part of the text, since whole log lines are compared.
// ExpectInstallCase also tests the last expected line against it to recognise a successful
// install.
constexpr char kSuccess[] = "<15>Successfully upgraded firmware\n";
constexpr uint64_t kMiB = 1u << 20;
constexpr char kPasswd[] = "root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000::/home/user:/bin/sh\n";

std::string Record(const std::string& name) {
  return std::string(sandbox::RecordDirectory()) + "/" + name;
}

uint64_t Pages(uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

// Each file is rounded up to whole 4096-byte pages before adding, because files do not share
// pages: two files of 1 byte count 8192, not 4096. The expected messages quote this sum.
uint64_t PagesOfPositions2To4(const Payloads& payloads) {
  uint64_t total = 0;
  for (std::size_t position = 2; position <= 4; ++position) {
    total += Pages(payloads.byPosition[position].size());
  }
  return total;
}

// A root shell line run before the upgrader starts.
void AddRootSetup(DeviceLayout& layout, const std::string& name, const std::string& setup) {
  const std::string ready = Record(name + "-ready");
  // The steps are joined with && so that the ready file appears only when the setup worked; exec
  // then puts a sleep in the shell's place, which keeps the background command alive for 600 s.
  layout.backgroundCommands.push_back(setup + " && touch " + ready + " && exec sleep 600");
  layout.backgroundReadyFiles.push_back(ready);
}

Payloads WithKernelImage(uint64_t bytes) {
  Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  payloads.byPosition[3] = std::string(static_cast<std::size_t>(bytes), 'k');
  return payloads;
}

// Files outside the extraction paths that a planted entry points at.
void AddSystemFiles(DeviceLayout& layout) {
  layout.entries.push_back(DeviceEntry::File("/etc/passwd", kPasswd));
  layout.entries.push_back(DeviceEntry::File("/etc/group", "root:x:0:\n"));
  layout.entries.push_back(DeviceEntry::File("/home/user/notes", "the user's own\n", 0600));
}

void ExpectSystemFilesUntouched(const RunResult& result) {
  // Must agree with AddSystemFiles: the two files added there without a mode are expected as 0644.
  // The mode is compared as well as the contents, since a chmod through a link changes the target
  // and leaves its bytes alone.
  const struct {
    const char* path;
    const char* contents;
    unsigned mode;
  } files[] = {{"/etc/passwd", kPasswd, 0644},
               {"/etc/group", "root:x:0:\n", 0644},
               {"/home/user/notes", "the user's own\n", 0600}};
  for (const auto& file : files) {
    const sandbox::FileState* state = result.Find(file.path);
    ASSERT_NE(state, nullptr) << file.path << " was removed";
    EXPECT_EQ(state->type, sandbox::EntryType::File) << file.path;
    EXPECT_EQ(state->contents, file.contents) << file.path;
    EXPECT_EQ(state->mode, file.mode) << file.path;
  }
}

// Free space of "/" after a run that wrote nothing there: as before, and the
// feeder's file, which the hand-off deletes.
void ExpectRootFreeSpaceAsBefore(const RunResult& result, const DeviceLayout& layout) {
  ASSERT_TRUE(layout.rootFreeBytes.has_value());
  EXPECT_EQ(result.rootFreeBytesAfter, *layout.rootFreeBytes + Pages(BaseDeviceFeederBytes()));
}

// A stand-in for a utility, first on PATH (before busybox in /bin).
DeviceEntry StandIn(const std::string& name, const std::string& body) {
  return DeviceEntry::File("/usr/bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

}  // namespace

std::vector<InstallCase> RacerCases() {
  return {{"OtherUserRacingForTheFreshRamDisk",
           FiveInnerFiles(ValidatorScript(0)),
           [](DeviceLayout& layout) {
             AddRacer(layout);
             // The real mount, then the window held open until the racer has
             // met the fresh RAM disk: on a loaded machine the run could
             // otherwise pass it before the racer is scheduled, and prove
             // nothing. The racer goes on trying through the moves.
             layout.entries.push_back(
                 StandIn("mount",
                         "/bin/busybox mount \"$@\" || exit\n"
                         "i=0\n"
                         "while [ ! -e " +
                             Record("racer-refused") +
                             " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done"));
           },
           {kSuccess},
           [](const RunResult& result, const DeviceLayout&) { ExpectRacerNeverWon(result); }}};
}

std::vector<InstallCase> PlantedDestinationCases() {
  std::vector<InstallCase> cases;
  cases.push_back(
      {"HardLinkToASystemFile",
       FiveInnerFiles(ValidatorScript(0)),
       [](DeviceLayout& layout) {
         AddSystemFiles(layout);
         // A hard link is a second name for the same inode. Opening /tmp/kernel_image for writing,
         // or changing its mode, would alter /etc/passwd, and the contents and mode checks would
         // show it; removing the name first leaves the file intact.
         AddRootSetup(layout, "link", "ln /etc/passwd /tmp/kernel_image");
       },
       {kSuccess},
       [](const RunResult& result, const DeviceLayout&) { ExpectSystemFilesUntouched(result); }});
  cases.push_back({"FifoWithAReaderWaiting",
                   FiveInnerFiles(ValidatorScript(0)),
                   [](DeviceLayout& layout) {
                     AddSystemFiles(layout);
                     // READY is touched before cat starts, because cat blocks in opening the FIFO
                     // until a writer comes. The shell creates fifo-read before it runs cat, so
                     // the record exists and stays empty when no writer comes.
                     AddOtherUserSetup(layout, "fifo",
                                       "mkfifo -m 0666 /tmp/filesystem.db && touch \"$READY\" && "
                                       "exec cat /tmp/filesystem.db > " +
                                           Record("fifo-read"));
                   },
                   {kSuccess},
                   [](const RunResult& result, const DeviceLayout&) {
                     EXPECT_EQ(RecordText(result, "fifo-read"), "")
                         << "the reader got the database's bytes";
                     ExpectSystemFilesUntouched(result);
                   }});
  cases.push_back({"OtherUsersFileOfMode0777",
                   FiveInnerFiles(ValidatorScript(0)),
                   [](DeviceLayout& layout) {
                     AddSystemFiles(layout);
                     // If this script survived and ran, it would write "planted" to the
                     // validator-tag record, where ExpectInstallCase wants "validator".
                     AddOtherUserSetup(
                         layout, "own",
                         "printf '#!/bin/sh\\necho planted > " + Record("validator-tag") +
                             "\\n' > /tmp/fs-validator && chmod 0777 /tmp/fs-validator && "
                             "touch \"$READY\"");
                   },
                   {kSuccess},
                   [](const RunResult& result, const DeviceLayout&) {
                     // Writing into the planted file without a chmod would keep its mode 0777, as
                     // the mode given to open counts only for a file that open creates.
                     const sandbox::FileState* installed = result.Find("/tmp/ramdisk/fs-validator");
                     ASSERT_NE(installed, nullptr);
                     EXPECT_EQ(installed->mode, 0755u);
                     ExpectSystemFilesUntouched(result);
                   }});
  cases.push_back({"DirectoryTreeWithLinksInside",
                   FiveInnerFiles(ValidatorScript(0)),
                   [](DeviceLayout& layout) {
                     AddSystemFiles(layout);
                     // The chmod to 0 comes after the directory has been filled, since its owner
                     // could not create entries in it afterwards. A removal that followed the
                     // links instead of deleting them would reach /etc, /etc/passwd and the user's
                     // home.
                     AddOtherUserSetup(
                         layout, "tree",
                         "mkdir -p /tmp/kernel_image/a/b /tmp/kernel_image/empty && "
                         "echo x > /tmp/kernel_image/a/b/file && "
                         "ln -s /etc /tmp/kernel_image/a/b/etc && "
                         "ln -s /etc/passwd /tmp/kernel_image/passwd && "
                         "ln -s /home/user /tmp/kernel_image/a/home && "
                         "mkfifo /tmp/kernel_image/a/fifo && chmod 0 /tmp/kernel_image/a && "
                         "touch \"$READY\"");
                   },
                   {kSuccess},
                   [](const RunResult& result, const DeviceLayout&) {
                     ExpectSystemFilesUntouched(result);
                     EXPECT_NE(result.Find("/etc"), nullptr);
                     EXPECT_NE(result.Find("/home/user"), nullptr);
                   }});
  return cases;
}

std::vector<InstallCase> FitCases() {
  // RoadCases takes the first case as its example of a failed extraction, so the one at index 0
  // has to keep ending in that message.
  std::vector<InstallCase> cases;
  {
    // Fits the RAM disk, not the 26 MiB free on "/".
    const Payloads payloads = WithKernelImage(28 * kMiB);
    const uint64_t free = 26 * kMiB;
    // The kernel image alone is 29360128 bytes against 27262976 free, so the space check has to
    // refuse it.
    cases.push_back(
        {"NotEnoughSpaceInTmp",
         payloads,
         [free](DeviceLayout& layout) { layout.rootFreeBytes = free; },
         {"<15>Unable to extract files: Not enough space in /tmp/ for the inner files: " +
          std::to_string(PagesOfPositions2To4(payloads)) + " bytes needed, " +
          std::to_string(free) + " available\n"},
         ExpectRootFreeSpaceAsBefore});
  }
  {
    // The package arrived in a larger RAM disk than the fresh one.
    const Payloads payloads = WithKernelImage(30 * kMiB);
    // The image alone fills the fresh RAM disk exactly, 30 * 1048576 = 31457280 bytes, so the
    // pages of the other two files push the sum over. With 96 MiB free on "/", lack of space in
    // /tmp/ cannot be the reason for the refusal.
    cases.push_back(
        {"MoreThanTheFreshRamDiskHolds",
         payloads,
         [](DeviceLayout& layout) {
           layout.ramdiskSizeBytes = 64 * kMiB;
           layout.rootFreeBytes = 96 * kMiB;
         },
         {"<15>Unable to extract files: Inner files need " +
          std::to_string(PagesOfPositions2To4(payloads)) + " bytes; the RAM disk holds 31457280\n"},
         ExpectRootFreeSpaceAsBefore});
  }
  // What an earlier attempt left at the destinations is removed before the
  // extraction writes, so its space counts as available.
  cases.push_back({"StaleFilesAtTheDestinationsCountAsFree",
                   WithKernelImage(28 * kMiB),
                   [](DeviceLayout& layout) {
                     // 26 MiB free is less than the 28 MiB image; with the 4 MiB of the stale
                     // file, 30 MiB in all, there is room.
                     layout.rootFreeBytes = 26 * kMiB;
                     layout.entries.push_back(
                         DeviceEntry::SizedFile("/tmp/kernel_image", 4 * kMiB, 0755));
                   },
                   {kSuccess},
                   nullptr});
  // A device short of space because a failed attempt left a partial kernel
  // image: the cleanup's first stage clears it, and the next package installs.
  cases.push_back({"StaleKernelImageOnADeviceShortOfSpace",
                   WithKernelImage(4 * kMiB),
                   [](DeviceLayout& layout) {
                     // The new 4 MiB image would fit into 20 MiB as it is. What this case shows is
                     // the cleanup, as an extra log line before success; the case above, with 26
                     // MiB free, logs none.
                     layout.rootFreeBytes = 20 * kMiB;
                     layout.entries.push_back(
                         DeviceEntry::SizedFile("/tmp/kernel_image", 10 * kMiB, 0755));
                   },
                   {"<15>Running cleanup to allow for upgrade\n", kSuccess},
                   nullptr});
  return cases;
}

// The moves themselves are busybox applets that its shell runs without
// looking at PATH, so the stand-in is the mount that precedes them: it
// mounts the fresh RAM disk as asked, or otherwise, and sets it up so that
// the moves do not deliver.
std::vector<InstallCase> InstallCheckCases() {
  // RoadCases uses the first of these cases for a failed install, so index 0 has to keep ending
  // that way.
  const Payloads payloads = FiveInnerFiles(ValidatorScript(0));
  // The inner lambda holds its own copy of body, because a case's prepare is called after this
  // function has returned.
  const auto withMount = [](const std::string& body) {
    return [body](DeviceLayout& layout) { layout.entries.push_back(StandIn("mount", body)); };
  };
  const std::string unable = "<11>Unable to install files: ";
  // The cases differ in what the moves meet. On a read-only disk they fail and the file is
  // missing. A directory, or a link to one, takes the file inside itself, so the name still stands
  // for the directory or the link. In the last two cases the RAM disk's own mode or owner is
  // refused, whatever arrived in it. Bodies without "$@" ignore the options they were called with.
  return {
      {"MovesFailOnAReadOnlyRamDisk",
       payloads,
       withMount("exec /bin/busybox mount -t tmpfs -o size=30M,mode=0755,ro /tmp/ramdisk/"),
       {unable + "/tmp/ramdisk/fs-validator: missing\n"},
       nullptr},
      {"LinkInTheValidatorsPlace",
       payloads,
       withMount("/bin/busybox mount \"$@\" && mkdir -p /tmp/elsewhere && "
                 "ln -s /tmp/elsewhere /tmp/ramdisk/fs-validator"),
       {unable + "/tmp/ramdisk/fs-validator: a symbolic link\n"},
       nullptr},
      {"DirectoryInTheDatabasesPlace",
       payloads,
       withMount("/bin/busybox mount \"$@\" && mkdir /tmp/ramdisk/filesystem.db"),
       {unable + "/tmp/ramdisk/filesystem.db: not a regular file\n"},
       nullptr},
      {"RamDiskOpenToEveryone",
       payloads,
       withMount("exec /bin/busybox mount -t tmpfs -o size=30M,mode=1777 /tmp/ramdisk/"),
       {unable + "/tmp/ramdisk: writable by group or others\n"},
       nullptr},
      {"RamDiskOfAnotherUser",
       payloads,
       withMount("exec /bin/busybox mount -t tmpfs -o size=30M,mode=0755,uid=1000 /tmp/ramdisk/"),
       {unable + "/tmp/ramdisk: owned by uid 1000\n"},
       nullptr},
  };
}

DeviceLayout InstallCaseDevice(const InstallCase& c, const PackageMaker& makePackage) {
  DeviceLayout layout = BaseDevice();
  layout.entries.push_back(DeviceEntry::File(kPackagePath, makePackage(c.payloads)));
  if (c.prepare) c.prepare(layout);
  return layout;
}

void ExpectInstallCase(const InstallCase& c, const DeviceLayout& layout, const RunResult& result) {
  // The exit status is 1 for a successful install as well, so it cannot tell the outcomes apart;
  // the log does.
  EXPECT_EQ(result.exitStatus, 1);
  std::vector<std::string> log{kBanner};
  log.insert(log.end(), c.log.begin(), c.log.end());
  EXPECT_EQ(LogLines(result), log);
  // A case needs at least one expected log line, as back() on an empty vector is undefined.
  const std::string& last = c.log.back();
  const auto ran = [&result](const std::string& command) {
    return std::find(result.shellCommands.begin(), result.shellCommands.end(), command) !=
           result.shellCommands.end();
  };
  const std::string validatorCommand = InstallAndValidateCommands().back();
  if (last == kSuccess) {
    for (const InstalledPlace& file : kInstalledPlaces) {
      const std::string& payload = c.payloads.byPosition[file.position];
      const sandbox::FileState* state = result.Find(file.path);
      ASSERT_NE(state, nullptr) << file.path;
      EXPECT_EQ(state->type, sandbox::EntryType::File) << file.path;
      EXPECT_EQ(state->mode, 0755u) << file.path;
      EXPECT_EQ(state->size, payload.size()) << file.path;
      // The final tree holds the bytes of small files only.
      if (payload.size() <= kMiB) {
        // Compared inside EXPECT_TRUE, so a mismatch does not print up to 1 MiB of payload.
        EXPECT_TRUE(state->contents == payload) << file.path;
      }
    }
    EXPECT_EQ(RecordText(result, "validator-tag"), "validator\n");
    EXPECT_FALSE(Exists(result, "/etc/upgrade_started"));
    for (const char* moved : {"/tmp/fs-validator", "/tmp/kernel_image", "/tmp/filesystem.db"}) {
      EXPECT_FALSE(Exists(result, moved)) << moved;
    }
  } else if (last.rfind("<15>Unable to extract files: ", 0) == 0) {
    // Nothing written, nothing moved or mounted.
    EXPECT_TRUE(Exists(result, kPackagePath));
    EXPECT_TRUE(Exists(result, "/etc/upgrade_started"));
    // Neither of the fit cases that end here plants anything at these paths, so a file found at
    // one was written by the run.
    for (const char* path : {"/tmp/fs-validator", "/tmp/kernel_image", "/tmp/filesystem.db"}) {
      EXPECT_FALSE(Exists(result, path)) << path;
    }
    EXPECT_FALSE(ran(kFreshRamDiskCommand));
  } else {
    // Moved, not run.
    EXPECT_TRUE(ran(kFreshRamDiskCommand));
    EXPECT_FALSE(ran(validatorCommand));
    EXPECT_FALSE(ran("rm /etc/upgrade_started"));
    EXPECT_EQ(RecordText(result, "validator-tag"), "(no record)");
    EXPECT_TRUE(Exists(result, "/etc/upgrade_started"));
  }
  EXPECT_EQ(result.watchdogCalls,
            (std::vector<std::vector<std::string>>{{"/dev/watchdog", "-T", "5"}}));
  // Comes after the common checks, and is not reached when an ASSERT above has already ended this
  // function.
  if (c.check) c.check(result, layout);
}

}  // namespace qv::upgrader::e2e
