// The staged cleanup policy, run in the device sandbox on a device whose file
// sizes are chosen in whole tmpfs blocks, so that the requirement is met just
// after a chosen removal.
#include "cleanup/cleanup_ormel.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"
#include "testsupport/device_run.h"

namespace qv::upgrader::cleanup {
namespace {
// Set only inside a device run: every flush of the file systems is then
// shown in standard output, among the policy's own lines.
bool showSyncs = false;
}  // namespace
}  // namespace qv::upgrader::cleanup

// This test program's own sync, which the policy's calls reach: it flushes
// as the real one does and, when asked, says so on standard output.
extern "C" void sync() noexcept {
  ::syscall(SYS_sync);
  // Goes through the same stream as the policy's own lines, and std::endl flushes it at once, so
  // each mark lands in the output exactly where the flush happened. The kernel is reached by its
  // call number above because calling sync() here would call this function again.
  if (qv::upgrader::cleanup::showSyncs) std::cout << "(sync)" << std::endl;
}

namespace qv::upgrader::cleanup {
namespace {

using qv::sandbox::DeviceEntry;
using qv::sandbox::DeviceLayout;
using qv::sandbox::RunResult;
using testsupport::kBlock;
using testsupport::PresentInDevice;
using testsupport::RunInDevice;

// Must stay equal to the last entry of kReleases: ModuleRemovalsOfRowsOneToFour and the block
// constants count on the first four rows being the ones removed on the standard device.
const char* const kKernelWithDate = "2.6.35.3-00227-geccd148";

std::string VersionText(const std::string& release) {
  return "Linux version " + release + " (builder@host) (gcc version 4.4.4) #1 PREEMPT\n";
}

// The order matters: shell commands are compared as a sequence, so these rows must follow the
// order in which the policy walks its own kernel table. The first release is a prefix of the other
// four, which makes it the row most easily matched by mistake.
const std::vector<std::string> kReleases = {"2.6.35.3", "2.6.35.3-00108-g29117d2",
                                            "2.6.35.3-00131-gbe8c2d2", "2.6.35.3-00225-gcb58267",
                                            "2.6.35.3-00227-geccd148"};

// Gives the exact command text the sandbox is expected to record, closing slash included. The
// static and extra directories are expected without that slash.
std::string ModuleRemoval(const std::string& release) {
  return "rm -rf /lib/modules/" + release + "/";
}

// Free blocks at the start, and the blocks each stage frees on the standard
// device with the running kernel 2.6.35.3-00227-geccd148.
constexpr uint64_t kStartBlocks = 64;
// 64 + 16 = 80 blocks. The 16 are ten blocks of documentation and six of earlier extraction
// leftovers.
constexpr uint64_t kAfterStatic = kStartBlocks + 16;
// 80 + 32 = 112 blocks: five module directories of 8 blocks each, less the one kept for the
// running kernel.
constexpr uint64_t kAfterKernel = kAfterStatic + 32;
// Log removals, in order: log-00000 (1), log-00001 (2), log-00002 (3),
// messages.4.gz (4), messages.2.gz (5), syslog.7.gz (6), syslog.3.gz (7).
constexpr uint64_t kAfterFourthLog = kAfterKernel + 1 + 2 + 3 + 4;
// 112 + 10 = 122 blocks after the fourth log, then 122 + 18 = 140 once the last three are gone.
constexpr uint64_t kAfterLogs = kAfterFourthLog + 5 + 6 + 7;
// 140 + 20 = 160 blocks, the most the standard device can ever have free. A requirement one byte
// above this cannot be met and drives the policy through all its stages.
constexpr uint64_t kAfterExtra = kAfterLogs + 20;

// Every log name, removable or not, with the blocks it holds.
struct LogFile {
  const char* path;
  // Equals the log's place in the removal order, counted from one. The sizes all differ, so the
  // free space in a report tells how far the log stage got.
  uint64_t blocks;
};
// Listed in the order the policy removes them, which the log stage test relies on when it takes an
// index below 4 to mean "gone". Reordering the rows also changes the modification times that
// StandardDevice hands out.
const LogFile kRemovableLogs[] = {
    {"/home/logs/log-00000.txt.gz", 1}, {"/home/logs/log-00001.txt.gz", 2},
    {"/home/logs/log-00002.txt.gz", 3}, {"/var/log/messages.4.gz", 4},
    {"/var/log/messages.2.gz", 5},      {"/var/log/syslog.7.gz", 6},
    {"/var/log/syslog.3.gz", 7},
};
// Two rotations of messages with numbers the policy passes over, a home log numbered past its
// range, and the two live logs without a rotation number.
const char* const kNeverTouchedLogs[] = {"/var/log/messages.0.gz", "/var/log/messages.51.gz",
                                         "/home/logs/log-01000.txt.gz", "/var/log/messages",
                                         "/var/log/syslog"};

const char* const kExtraPrograms[] = {"/usr/sbin/bgpd", "/usr/sbin/tcpdump", "/usr/bin/minicom",
                                      "/usr/bin/rsync"};
// Two of these belong to libqmi-glib and share one newer version, so four older files answer to
// three newer ones. At one block each they make up 4 of the extra stage's 20 blocks.
const char* const kOlderLibraries[] = {"/usr/lib/libqmi-glib.so.1", "/usr/lib/libqmi-glib.so.1.3.0",
                                       "/usr/lib/libgio-2.0.so.0.3200.4",
                                       "/usr/lib/libglib-2.0.so.0.3200.4"};
const char* const kNewerLibraries[] = {"/usr/lib/libqmi-glib.so.5.2.0",
                                       "/usr/lib/libgio-2.0.so.0.3600.4",
                                       "/usr/lib/libglib-2.0.so.0.3600.4"};

// The standard device: files for every stage, sized as the constants above.
DeviceLayout StandardDevice() {
  DeviceLayout layout;
  // This is the free space at the start, whatever the entries hold. A test can therefore add or
  // drop entries without moving the starting point of 64 blocks; only removals made by the policy
  // raise it.
  layout.rootFreeBytes = kStartBlocks * kBlock;
  layout.kernelVersion = VersionText(kKernelWithDate);
  auto& e = layout.entries;
  // Static files: 16 blocks.
  e.push_back(DeviceEntry::SizedFile("/usr/share/gtk-doc/html/index.html", 8 * kBlock));
  // Sits one directory deeper than its neighbour, so its blocks come back only if the removal is
  // recursive.
  e.push_back(DeviceEntry::SizedFile("/usr/share/gtk-doc/html/sub/page.html", 2 * kBlock));
  // Left by an earlier attempt's extraction.
  e.push_back(DeviceEntry::SizedFile("/tmp/filesystem.db", 2 * kBlock));
  e.push_back(DeviceEntry::SizedFile("/tmp/fs-validator", 2 * kBlock, 0755));
  e.push_back(DeviceEntry::SizedFile("/tmp/kernel_image", 2 * kBlock, 0755));
  // Kernel modules: 8 blocks for each of the five releases.
  for (const std::string& release : kReleases) {
    // All five releases are installed, 40 blocks in total, although at most 32 are freed while one
    // of them is running.
    e.push_back(DeviceEntry::SizedFile("/lib/modules/" + release + "/kernel/a.ko", 8 * kBlock));
  }
  // Logs, each a different modification time; and the names never touched.
  long time = 1000000;
  for (const LogFile& log : kRemovableLogs) {
    DeviceEntry entry = DeviceEntry::SizedFile(log.path, log.blocks * kBlock);
    // Times fall as the list goes on, so files removed later are the older ones. messages.4.gz
    // gets 999997 and messages.2.gz gets 999996, yet messages.4.gz must go first: a policy that
    // sorted by time would fail the tests.
    entry.modificationTime = time--;
    e.push_back(entry);
  }
  // Their blocks are left out of the constants above, since they stay in place. If one were
  // removed, the reported free space would be a block too high.
  for (const char* path : kNeverTouchedLogs) e.push_back(DeviceEntry::SizedFile(path, kBlock));
  // Creating a file below it makes syslog.5.gz a directory with the name of a rotated log. The
  // number lies between 7 and 3, so the log stage has to pass over it to reach syslog.3.gz.
  e.push_back(DeviceEntry::SizedFile("/var/log/syslog.5.gz/inner", kBlock));
  // Extra files: 20 blocks.
  e.push_back(DeviceEntry::SizedFile("/usr/share/snmp/mibs/IF-MIB.txt", 8 * kBlock));
  e.push_back(DeviceEntry::SizedFile("/usr/share/glib-2.0/schemas/gschemas.compiled", 4 * kBlock));
  for (const char* path : kExtraPrograms) {
    // Four programs of one block each; with 12 blocks of directories and 4 of older libraries they
    // complete the 20.
    e.push_back(DeviceEntry::SizedFile(path, kBlock, 0755));
  }
  for (const char* path : kOlderLibraries) e.push_back(DeviceEntry::SizedFile(path, kBlock));
  // Present as regular files, which is the condition for removing the older libraries. Without
  // them kAfterExtra would be too high by the blocks of the libraries kept.
  for (const char* path : kNewerLibraries) e.push_back(DeviceEntry::SizedFile(path, kBlock));
  return layout;
}

// Exit status of the device run: bit 0 the result, bit 1 `enoughSpace`.
std::function<int()> PerformCleanupBody(unsigned requirement, bool enoughSpaceBefore) {
  // Captures by value, so the body does not depend on the caller's variables when it is run later.
  // Both answers leave through the returned status.
  return [=] {
    CleanupOrmel policy(requirement);
    bool enoughSpace = enoughSpaceBefore;
    const bool result = policy.PerformCleanup(enoughSpace);
    // 3 means the policy returned true and enough space was found, 1 that it returned true but
    // fell short. A caller's earlier true also gives 3 on a shortfall, because the policy leaves
    // the flag untouched.
    return (result ? 1 : 0) | (enoughSpace ? 2 : 0);
  };
}

std::string Report(const char* stageLine, uint64_t freeBlocks, unsigned requirement) {
  // Takes blocks for the free space but bytes for the requirement, since several cases ask for one
  // byte more than a whole number of blocks. The closing newline matches the policy's std::endl.
  return std::string(stageLine) + "\nFreeSpace: " + std::to_string(freeBlocks * kBlock) +
         "\nRequired: " + std::to_string(requirement) + "\n";
}

const std::string kStaticLine = "Clearing unused static files\n";
const std::string kKernelLine = "Clearing unused kernel modules\n";
const std::string kLogsLine = "Clearing logs files\n";
const std::string kExtraLine = "Clearing extra files\n";

std::vector<std::string> ModuleRemovalsOfRowsOneToFour() {
  std::vector<std::string> commands;
  // Stops before the fifth row, the kernel that the standard device is running.
  for (size_t row = 0; row < 4; ++row) commands.push_back(ModuleRemoval(kReleases[row]));
  return commands;
}

// Walks the stages with requirements placed on and just past each boundary. Free space equal to
// the requirement is enough: 80 blocks end the run after the static files, while 80 blocks and one
// byte send it on to the kernel modules, where 112 are free. The last two cases differ only in the
// flag passed in, and so prove that a shortfall does not write to it.
TEST(CleanupOrmelTest, EndsAtTheFirstStageThatMeetsTheRequirement) {
  struct Case {
    const char* name;
    uint64_t requirement;
    bool enoughSpaceBefore;
    std::string expectedOutput;
    int expectedStatus;
    // Drives both the expected commands and the presence checks below. A stage counts even when it
    // was cut short, as in the fourth log case, where only some of the logs are gone.
    unsigned stagesRun;  // how many of the four stages removed files
  };
  // The policy takes its requirement as unsigned, so the 64-bit product is narrowed here. The
  // largest figure used is 160 blocks, which fits easily.
  const auto bytes = [](uint64_t blocks) { return static_cast<unsigned>(blocks * kBlock); };
  const Case cases[] = {
      {"enough from the start", bytes(kStartBlocks), false,
       Report("Enough space existed without needing to clear files", kStartBlocks,
              bytes(kStartBlocks)),
       3, 0},
      {"met exactly by the static files", bytes(kAfterStatic), false,
       kStaticLine + Report("Enough space created after clearing static files", kAfterStatic,
                            bytes(kAfterStatic)),
       3, 1},
      {"one byte beyond the static files", bytes(kAfterStatic) + 1, false,
       kStaticLine + kKernelLine +
           Report("Enough space created after clearing kernel modules", kAfterKernel,
                  bytes(kAfterStatic) + 1),
       3, 2},
      {"met just after the fourth log", bytes(kAfterFourthLog), false,
       kStaticLine + kKernelLine + kLogsLine +
           Report("Enough space created after clearing old logs", kAfterFourthLog,
                  bytes(kAfterFourthLog)),
       3, 3},
      {"met by the extra files", bytes(kAfterLogs) + 1, false,
       kStaticLine + kKernelLine + kLogsLine + kExtraLine +
           Report("Enough space created after clearing extra files", kAfterExtra,
                  bytes(kAfterLogs) + 1),
       3, 4},
      {"still short, caller's false kept", bytes(kAfterExtra) + 1, false,
       kStaticLine + kKernelLine + kLogsLine + kExtraLine, 1, 4},
      {"still short, caller's true kept", bytes(kAfterExtra) + 1, true,
       kStaticLine + kKernelLine + kLogsLine + kExtraLine, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result;
    ASSERT_TRUE(RunInDevice(
        StandardDevice(),
        PerformCleanupBody(static_cast<unsigned>(c.requirement), c.enoughSpaceBefore), result));
    EXPECT_EQ(result.standardOutput, c.expectedOutput);
    EXPECT_EQ(result.exitStatus, c.expectedStatus);

    // Only directories are removed through the shell. The leftovers in /tmp, the logs, the
    // programs and the libraries are unlinked directly, so the third stage adds no command and the
    // fourth adds just two. The comparison also fixes the order of the commands.
    std::vector<std::string> expectedCommands;
    if (c.stagesRun >= 1) expectedCommands.push_back("rm -rf /usr/share/gtk-doc");
    if (c.stagesRun >= 2) {
      for (const std::string& command : ModuleRemovalsOfRowsOneToFour()) {
        expectedCommands.push_back(command);
      }
    }
    if (c.stagesRun >= 4) {
      expectedCommands.push_back("rm -rf /usr/share/snmp");
      expectedCommands.push_back("rm -rf /usr/share/glib-2.0");
    }
    EXPECT_EQ(result.shellCommands, expectedCommands);

    // Each check states presence as "its stage did not run", so one line covers both directions:
    // files of stages reached must be gone, and files of later stages must still be there.
    EXPECT_EQ(PresentInDevice(result, "/usr/share/gtk-doc"), c.stagesRun < 1);
    EXPECT_EQ(PresentInDevice(result, "/tmp/filesystem.db"), c.stagesRun < 1);
    EXPECT_EQ(PresentInDevice(result, "/tmp/fs-validator"), c.stagesRun < 1);
    EXPECT_EQ(PresentInDevice(result, "/tmp/kernel_image"), c.stagesRun < 1);
    EXPECT_EQ(PresentInDevice(result, "/lib/modules/2.6.35.3"), c.stagesRun < 2);
    // Checked down to the module file, because an emptied directory would still be present under
    // its own name.
    EXPECT_TRUE(PresentInDevice(result, "/lib/modules/2.6.35.3-00227-geccd148/kernel/a.ko"));
    for (const char* program : kExtraPrograms) {
      EXPECT_EQ(PresentInDevice(result, program), c.stagesRun < 4) << program;
    }
    for (const char* library : kOlderLibraries) {
      EXPECT_EQ(PresentInDevice(result, library), c.stagesRun < 4) << library;
    }
    for (const char* library : kNewerLibraries) {
      EXPECT_TRUE(PresentInDevice(result, library)) << library;
    }
    for (const char* path : kNeverTouchedLogs) {
      EXPECT_TRUE(PresentInDevice(result, path)) << path;
    }
    // Looks at the file inside, so it fails if the directory with a log's name was removed or
    // emptied.
    EXPECT_TRUE(PresentInDevice(result, "/var/log/syslog.5.gz/inner"));
  }
}

// Logs go one file per pass, all home logs first, then messages rotations,
// then syslog rotations, whatever their modification times say.
TEST(CleanupOrmelTest, LogStageRemovesOneFilePerPassUntilTheRequirementIsMet) {
  RunResult result;
  ASSERT_TRUE(RunInDevice(
      StandardDevice(), PerformCleanupBody(static_cast<unsigned>(kAfterFourthLog * kBlock), false),
      result));
  for (size_t i = 0; i < std::size(kRemovableLogs); ++i) {
    // The requirement of 122 blocks is met exactly by the fourth removal: 112 + 1 + 2 + 3 + 4.
    // Indexes 0 to 3 must be gone and 4 to 6 must remain, so one removal too many fails as surely
    // as one too few.
    EXPECT_EQ(PresentInDevice(result, kRemovableLogs[i].path), i >= 4) << kRemovableLogs[i].path;
  }
}

TEST(CleanupOrmelTest, SparesTheModulesOfTheRunningKernelOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> versionText;
    std::vector<size_t> rowsRemoved;
  };
  const Case cases[] = {
      {"running 2.6.35.3", VersionText("2.6.35.3"), {1, 2, 3, 4}},
      {"running 2.6.35.3-00227-geccd148", VersionText(kKernelWithDate), {0, 1, 2, 3}},
      {"running 2.6.35.3-00108-g29117d2", VersionText("2.6.35.3-00108-g29117d2"), {0, 2, 3, 4}},
      {"running an unknown kernel", VersionText("3.10.0-rc1"), {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceLayout layout = StandardDevice();
    layout.kernelVersion = c.versionText;
    RunResult result;
    // The requirement is met by the kernel stage whatever is removed there.
    ASSERT_TRUE(RunInDevice(
        layout, PerformCleanupBody(static_cast<unsigned>(kAfterStatic * kBlock) + 1, false),
        result));
    // The requirement is 80 blocks and one byte. Four removed directories give 112 and five give
    // 120, so in each case the run ends at this stage with both bits set.
    EXPECT_EQ(result.exitStatus, 3);
    std::vector<std::string> expectedCommands = {"rm -rf /usr/share/gtk-doc"};
    for (const size_t row : c.rowsRemoved)
      expectedCommands.push_back(ModuleRemoval(kReleases[row]));
    EXPECT_EQ(result.shellCommands, expectedCommands);
    for (size_t row = 0; row < kReleases.size(); ++row) {
      const bool removed =
          std::find(c.rowsRemoved.begin(), c.rowsRemoved.end(), row) != c.rowsRemoved.end();
      // Checks the directories as well as the commands, so a command that was issued but had no
      // effect is noticed too.
      EXPECT_EQ(PresentInDevice(result, "/lib/modules/" + kReleases[row]), !removed)
          << kReleases[row];
    }
  }
}

// A probe that fails says nothing about which kernel is running, so the policy must keep the
// directories and carry on with the later stages. The three cases fail at different points: no
// file, a file that cannot be opened, and a file that opens but yields nothing.
TEST(CleanupOrmelTest, KernelProbeFailuresKeepEveryModuleDirectory) {
  struct Case {
    const char* name;
    std::optional<std::string> versionText;
    bool unopenable;
    std::string probeLine;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false, "Unable to open /proc/version\n"},
      {"unopenable", VersionText(kKernelWithDate), true, "Unable to open /proc/version\n"},
      {"empty", std::string(), false, "Unsuccessful read from /proc/version\n"},
  };
  // Out of reach here: with the modules kept, the device ends at 64 + 16 + 28 + 20 = 128 blocks,
  // below the 160 asked for. The run therefore passes through the log and extra stages and ends
  // with status 1.
  const unsigned requirement = static_cast<unsigned>(kAfterExtra * kBlock) + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceLayout layout = StandardDevice();
    layout.kernelVersion = c.versionText;
    layout.procVersionUnopenable = c.unopenable;
    RunResult result;
    ASSERT_TRUE(RunInDevice(layout, PerformCleanupBody(requirement, false), result));
    EXPECT_EQ(result.exitStatus, 1);
    std::string expectedOutput = kStaticLine + kKernelLine;
    // The policy probes afresh for each row of its kernel table, so the same message appears five
    // times between the kernel line and the logs line.
    for (int row = 0; row < 5; ++row) expectedOutput += c.probeLine;
    expectedOutput += kLogsLine + kExtraLine;
    EXPECT_EQ(result.standardOutput, expectedOutput);
    EXPECT_EQ(result.shellCommands,
              (std::vector<std::string>{"rm -rf /usr/share/gtk-doc", "rm -rf /usr/share/snmp",
                                        "rm -rf /usr/share/glib-2.0"}));
    for (const std::string& release : kReleases) {
      EXPECT_TRUE(PresentInDevice(result, "/lib/modules/" + release + "/kernel/a.ko")) << release;
    }
  }
}

// A rotated log that cannot be removed would be found again on every pass;
// the stage ends instead and the extra files are cleared.
TEST(CleanupOrmelTest, LogStageEndsWhenALogCannotBeRemoved) {
  DeviceLayout layout = StandardDevice();
  for (DeviceEntry& entry : layout.entries) {
    // This is the first log the policy picks, so failing here stops the stage before any other log
    // is tried.
    if (entry.path == "/home/logs/log-00000.txt.gz") entry.immovable = true;
  }
  RunResult result;
  // 132 blocks, which the extra files meet exactly when no log is removed: 112 + 20. Had the stage
  // gone on to the other logs, the free space in the report would be higher than this.
  const unsigned requirement = static_cast<unsigned>((kAfterKernel + 20) * kBlock);
  ASSERT_TRUE(RunInDevice(layout, PerformCleanupBody(requirement, false), result));
  EXPECT_EQ(result.standardOutput, kStaticLine + kKernelLine + kLogsLine + kExtraLine +
                                       Report("Enough space created after clearing extra files",
                                              kAfterKernel + 20, requirement));
  EXPECT_EQ(result.exitStatus, 3);
  for (const LogFile& log : kRemovableLogs) {
    EXPECT_TRUE(PresentInDevice(result, log.path)) << log.path;
  }
}

// With no candidate in any of the three sources, the log loop ends on its first pass. The stage
// still prints its line and measures, finds 112 blocks against the 132 required, and leaves the
// rest to the extra files.
TEST(CleanupOrmelTest, NoRotatedLogsMeansOnePassThatRemovesNothing) {
  DeviceLayout layout = StandardDevice();
  std::vector<DeviceEntry> withoutLogs;
  for (const DeviceEntry& entry : layout.entries) {
    // rfind with position 0 can match only at the start, so this tests for a prefix. It drops the
    // live logs and the directory named like a log along with the rotated ones.
    if (entry.path.rfind("/home/logs/", 0) != 0 && entry.path.rfind("/var/log/", 0) != 0) {
      withoutLogs.push_back(entry);
    }
  }
  layout.entries = withoutLogs;
  const unsigned requirement = static_cast<unsigned>((kAfterKernel + 20) * kBlock);
  RunResult result;
  ASSERT_TRUE(RunInDevice(layout, PerformCleanupBody(requirement, false), result));
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.standardOutput, kStaticLine + kKernelLine + kLogsLine + kExtraLine +
                                       Report("Enough space created after clearing extra files",
                                              kAfterKernel + 20, requirement));
}

// Older libraries go only when their newer version is a regular file,
// links followed; the four programs go regardless.
TEST(CleanupOrmelTest, ExtraFilesRemoveOlderLibrariesOnlyBesideTheirNewerVersion) {
  DeviceLayout layout = StandardDevice();
  std::vector<DeviceEntry> entries;
  for (const DeviceEntry& entry : layout.entries) {
    bool newer = false;
    // Takes out the three newer libraries of the standard device, so that each can be put back in
    // a different form below.
    for (const char* path : kNewerLibraries) newer = newer || entry.path == path;
    if (!newer) entries.push_back(entry);
  }
  // qmi: newer version absent; gio: a directory under the newer name; glib:
  // the newer name is a link to a regular file.
  entries.push_back(DeviceEntry::Directory("/usr/lib/libgio-2.0.so.0.3600.4"));
  // The link's target lives in a subdirectory and is named relative to the link, so the policy has
  // to follow the link to find a regular file.
  entries.push_back(DeviceEntry::SizedFile("/usr/lib/glib/libglib-2.0.so.0.3600.4", kBlock));
  entries.push_back(
      DeviceEntry::Symlink("/usr/lib/libglib-2.0.so.0.3600.4", "glib/libglib-2.0.so.0.3600.4"));
  layout.entries = entries;
  RunResult result;
  // Twice 160 blocks cannot be reached, so the run is sure to get to the extra files and to finish
  // them.
  ASSERT_TRUE(RunInDevice(
      layout, PerformCleanupBody(static_cast<unsigned>(kAfterExtra * kBlock) * 2, false), result));
  EXPECT_EQ(result.exitStatus, 1);
  for (const char* program : kExtraPrograms) {
    EXPECT_FALSE(PresentInDevice(result, program)) << program;
  }
  // Both older qmi files stay because nothing exists under the newer name, and the gio one stays
  // because a directory does not count as the newer version. Only glib's older file may go.
  EXPECT_TRUE(PresentInDevice(result, "/usr/lib/libqmi-glib.so.1"));
  EXPECT_TRUE(PresentInDevice(result, "/usr/lib/libqmi-glib.so.1.3.0"));
  EXPECT_TRUE(PresentInDevice(result, "/usr/lib/libgio-2.0.so.0.3200.4"));
  EXPECT_FALSE(PresentInDevice(result, "/usr/lib/libglib-2.0.so.0.3200.4"));
  EXPECT_TRUE(PresentInDevice(result, "/usr/lib/libglib-2.0.so.0.3600.4"));
}

// Each measure flushes twice (before measuring, and again inside the measure
// of "/"); the report ends with one more flush, and a policy that falls
// short does not flush after its last measure.
TEST(CleanupOrmelTest, FlushesAfterTheReportAndNotWhenStillShort) {
  // What one call of MeasureEnough prints while flushes are shown.
  const std::string measure = "(sync)\n(sync)\n";
  const auto bytes = [](uint64_t blocks) { return static_cast<unsigned>(blocks * kBlock); };
  struct Case {
    const char* name;
    unsigned requirement;
    std::string expectedOutput;  // whole, or its end when `tailOnly`
    // Used for runs that pass through the log stage. That stage measures after each removal and
    // once more at its end, so comparing the whole output would tie the case to the number of
    // logs.
    bool tailOnly;
    int expectedStatus;
  };
  // In the last case the leading measure is the one that closes the log stage. Its text ends with
  // the measure after the extra files, so a further flush would push the expected tail out of
  // place and fail the comparison.
  const Case cases[] = {
      {"enough from the start", bytes(kStartBlocks),
       measure +
           Report("Enough space existed without needing to clear files", kStartBlocks,
                  bytes(kStartBlocks)) +
           "(sync)\n",
       false, 3},
      {"met by the static files", bytes(kAfterStatic),
       measure + kStaticLine + measure +
           Report("Enough space created after clearing static files", kAfterStatic,
                  bytes(kAfterStatic)) +
           "(sync)\n",
       false, 3},
      {"met by the extra files", bytes(kAfterLogs) + 1,
       kExtraLine + measure +
           Report("Enough space created after clearing extra files", kAfterExtra,
                  bytes(kAfterLogs) + 1) +
           "(sync)\n",
       true, 3},
      {"still short", bytes(kAfterExtra) + 1, measure + kExtraLine + measure, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned requirement = c.requirement;
    RunResult result;
    ASSERT_TRUE(RunInDevice(
        StandardDevice(),
        [requirement] {
          // Set in the body rather than in the test, so that the marks do not spill into tests
          // that compare the whole output without them.
          showSyncs = true;
          CleanupOrmel policy(requirement);
          bool enoughSpace = false;
          const bool done = policy.PerformCleanup(enoughSpace);
          return (done ? 1 : 0) | (enoughSpace ? 2 : 0);
        },
        result));
    EXPECT_EQ(result.exitStatus, c.expectedStatus);
    const std::string& output = result.standardOutput;
    if (c.tailOnly) {
      // Has to stop the case on a shorter output: the subtraction below is unsigned and would wrap
      // round to a huge position, at which substr throws.
      ASSERT_GE(output.size(), c.expectedOutput.size()) << output;
      EXPECT_EQ(output.substr(output.size() - c.expectedOutput.size()), c.expectedOutput) << output;
    } else {
      EXPECT_EQ(output, c.expectedOutput);
    }
  }
}

// A run that goes through every stage and still falls short removes the
// listed names and nothing else, not even names that resemble them.
TEST(CleanupOrmelTest, RemovesNothingOutsideItsLists) {
  DeviceLayout layout = StandardDevice();
  // Each name is close to a listed one: a longer name with the same start, the same file name in
  // another directory, a neighbour inside /lib/modules, or a log without its .gz ending.
  for (const char* lookalike :
       {"/usr/share/gtk-doc-extra/a", "/usr/share/snmp.conf", "/tmp/filesystem.db.old",
        "/tmp/ramdisk/fs-validator", "/tmp/kernel_image.1", "/lib/modules/2.6.35.3-extra/a.ko",
        "/lib/modules/modules.dep", "/usr/sbin/bgpd.conf", "/usr/bin/rsync2",
        "/usr/lib/libqmi-glib.so.1.3.1", "/home/logs/log-00003.txt", "/var/log/syslog.2"}) {
    layout.entries.push_back(DeviceEntry::SizedFile(lookalike, kBlock));
  }
  // Holds the paths removed whole or with what lies below them. The running kernel's directory is
  // left out on purpose, so its module is expected to survive.
  const std::vector<std::string> listed = {"/usr/share/gtk-doc",
                                           "/tmp/filesystem.db",
                                           "/tmp/fs-validator",
                                           "/tmp/kernel_image",
                                           "/lib/modules/2.6.35.3/",
                                           "/lib/modules/2.6.35.3-00108-g29117d2/",
                                           "/lib/modules/2.6.35.3-00131-gbe8c2d2/",
                                           "/lib/modules/2.6.35.3-00225-gcb58267/",
                                           "/usr/share/snmp/",
                                           "/usr/share/glib-2.0/"};
  const auto isListed = [&listed](const std::string& path) {
    for (const std::string& name : listed) {
      // The slash is what separates a directory's contents from a lookalike.
      // "/usr/share/gtk-doc/html/index.html" begins with "/usr/share/gtk-doc/" and is listed;
      // "/usr/share/gtk-doc-extra/a" does not and must remain.
      if (path == name || (name.back() == '/' && path.rfind(name, 0) == 0) ||
          path.rfind(name + "/", 0) == 0) {
        return true;
      }
    }
    for (const LogFile& log : kRemovableLogs) {
      if (path == log.path) return true;
    }
    for (const char* item : kExtraPrograms) {
      if (path == item) return true;
    }
    for (const char* item : kOlderLibraries) {
      if (path == item) return true;
    }
    return false;
  };
  RunResult result;
  ASSERT_TRUE(RunInDevice(
      layout, PerformCleanupBody(static_cast<unsigned>(kAfterExtra * kBlock) * 2, false), result));
  EXPECT_EQ(result.exitStatus, 1);
  for (const DeviceEntry& entry : layout.entries) {
    // Goes over the entries the device was built from, so a file added to StandardDevice is
    // checked here too, and must be kept unless it is in one of the lists.
    EXPECT_EQ(PresentInDevice(result, entry.path), !isListed(entry.path)) << entry.path;
  }
}

// Uses real sizes instead of block counts: 30 MiB free against 26214400 bytes, which is 25 MiB.
// The requirement is met at the first measure, so an otherwise empty device is enough and no shell
// command may be issued.
TEST(CleanupOrmelTest, ReportsTheDriversRequirement) {
  DeviceLayout layout;
  layout.rootFreeBytes = 30ull << 20;
  RunResult result;
  ASSERT_TRUE(RunInDevice(layout, PerformCleanupBody(26214400, false), result));
  EXPECT_EQ(result.standardOutput, Report("Enough space existed without needing to clear files",
                                          (30ull << 20) / kBlock, 26214400));
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_TRUE(result.shellCommands.empty());
}

}  // namespace
}  // namespace qv::upgrader::cleanup
