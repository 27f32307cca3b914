/*
 * Builds the simulated device, the package and the expected output that the end-to-end tests
 * share. A test starts from BaseDevice, may add background programs to the layout, and hands it to
 * RunUpgrader; the result is then compared with the command, log and progress lists produced here.
 * The scripts and helper programs leave their evidence as files in the sandbox's record directory,
 * which RecordText reads back by name, so the names written and the names read must agree.
 */
#include "testsupport/e2e_device.h"

#include <gtest/gtest.h>

#include "package/package_writer.h"

namespace qv::upgrader::e2e {

namespace {

std::string RecordPath(const std::string& name) {
  return std::string(sandbox::RecordDirectory()) + "/" + name;
}

// Records its pid, so that tests can tell it was the process killed.
std::string FeederScript() {
  // The shell expands $$ to its own pid, and the redirection creates the record before the
  // feeder's endless loop begins.
  return sandbox::FeederScript("echo $$ > " + RecordPath("feeder-pid") + "\n");
}

// `text` as one word of a shell line.
std::string ShellWord(const std::string& text) {
  // Nothing is special inside single quotes except the quote itself, so each one closes the word,
  // adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace

const char kBanner[] = "<11>Upg: V0.0.1: Beginning upgrade\n";
const char kFreshRamDiskCommand[] = "mount -t tmpfs -o size=30M,mode=0755 /tmp/ramdisk/";

void AddOtherUserSetup(sandbox::DeviceLayout& layout, const std::string& name,
                       const std::string& commandLine, unsigned uid) {
  const std::string ready = RecordPath(name + "-ready");
  // The READY assignment in front of exec puts the variable into the started program's
  // environment. The quoting keeps the whole command line a single argument of sh -c, so its own
  // spaces, && and $READY are left for the inner shell to interpret.
  layout.backgroundCommands.push_back("READY=" + ready + " exec " + kOtherUserDevicePath + " " +
                                      std::to_string(uid) + " exec /bin/sh -c " +
                                      ShellWord(commandLine));
  layout.backgroundReadyFiles.push_back(ready);
}

void AddRacer(sandbox::DeviceLayout& layout) {
  layout.backgroundCommands.push_back(std::string("exec ") + kOtherUserDevicePath + " " +
                                      std::to_string(kOtherUid) + " race " +
                                      sandbox::RecordDirectory() + " fs-validator kernel_image");
  layout.backgroundReadyFiles.push_back(RecordPath("racer-ready"));
}

// The refusal is checked first because the missing records prove nothing by themselves: a racer
// that never reached the fresh RAM disk would leave none either.
void ExpectRacerNeverWon(const sandbox::RunResult& result) {
  EXPECT_EQ(RecordText(result, "racer-refused"), "refused\n")
      << "the racer never met the fresh RAM disk";
  EXPECT_EQ(RecordText(result, "racer-placed-fs-validator"), "(no record)");
  EXPECT_EQ(RecordText(result, "racer-placed-kernel_image"), "(no record)");
  EXPECT_EQ(RecordText(result, "racer-ran"), "(no record)");
}

sandbox::DeviceLayout BaseDevice() {
  sandbox::DeviceLayout layout;
  layout.entries.push_back(sandbox::DeviceEntry::File(kFeederPath, FeederScript(), 0755));
  // The service manager creates this file only after installing its SIGINT handler. Waiting for it
  // keeps the upgrader's early pkill from arriving before the signal can be recorded.
  const std::string ready = RecordPath("service-manager-ready");
  layout.backgroundCommands.push_back(std::string("exec ") + sandbox::kServiceManagerDevicePath +
                                      " " + ready + " " + RecordPath("service-manager"));
  layout.backgroundReadyFiles.push_back(ready);
  return layout;
}

// Measured on the same generated text that BaseDevice installs, so the number follows any change
// to the script.
unsigned long long BaseDeviceFeederBytes() { return FeederScript().size(); }

bool RunUpgrader(const sandbox::UpgraderProgram& upgrader, const sandbox::DeviceLayout& layout,
                 const std::vector<std::string>& arguments, sandbox::RunResult& result,
                 std::string& error) {
  sandbox::ProgramRun run = sandbox::UpgraderRun(upgrader, arguments);
  // Both helpers are installed on every run, whether or not the layout starts them; the upgrader
  // itself is already named in the run that UpgraderRun returns.
  run.extraFiles.emplace_back(QV_SERVICE_MANAGER_PATH, sandbox::kServiceManagerDevicePath);
  run.extraFiles.emplace_back(QV_OTHER_USER_PATH, kOtherUserDevicePath);
  return sandbox::RunProgram(layout, run, result, error);
}

std::string ValidatorScript(int exitStatus, const std::string& tag) {
  // The quoted "$@" keeps an argument containing spaces in one piece, and printf repeats its
  // format for each argument, which gives one line apiece. The tag goes into the script unquoted,
  // so it must be a plain word.
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > " +
         RecordPath("validator-args") +
         "\n"
         "echo " +
         tag + " > " + RecordPath("validator-tag") +
         "\n"
         "exit " +
         std::to_string(exitStatus) + "\n";
}

// The fourth field of /proc/PID/stat is the parent's pid. Reaching pid 1 without meeting a process
// named upgrader ends the script with 99, so a failed search shows up as an exit status instead of
// a signal. The tag is recorded before the kill because the process killed may be this script.
std::string KillingValidatorScript() {
  // Walks up to the upgrader's direct child (the shell of `system`, or this
  // script when the shell replaced itself with it) and kills that.
  return "#!/bin/sh\n"
         "pid=$$\n"
         "while :; do\n"
         "  read -r _ _ _ parent _ < /proc/$pid/stat\n"
         "  [ \"$parent\" -le 1 ] && exit 99\n"
         "  [ \"$(cat /proc/$parent/comm)\" = upgrader ] && break\n"
         "  pid=$parent\n"
         "done\n"
         "echo killing > " +
         RecordPath("validator-tag") +
         "\n"
         "kill -KILL $pid\n"
         "sleep 5\n";
}

Payloads FiveInnerFiles(const std::string& validator) {
  // The kernel payload has an explicit length of 21 because it contains a zero byte; built from
  // the bare literal it would end after "kernel". The zero, 0xff and 0x01 bytes show whether
  // binary data survives extraction unchanged.
  return Payloads{{"position zero: not extracted\n", "position one: not extracted\n", validator,
                   std::string("kernel\0image\xff\x01 bytes\n", 21), "filesystem database\n"}};
}

std::string BuildPackage(const Payloads& payloads) {
  upgradeFile::PackageFields fields;
  fields.shortNumber = 1;
  fields.textA = "end-to-end test package";
  std::vector<upgradeFile::InnerFileSource> innerFiles;
  for (const std::string& payload : payloads.byPosition) {
    innerFiles.push_back(upgradeFile::InnerFileSource::FromBytes(payload));
  }
  upgradeFile::PackageWriter writer;
  std::string package;
  if (!writer.WriteToString(fields, innerFiles, package)) {
    ADD_FAILURE() << "package writer: " << writer.ErrorMessage();
    return std::string();
  }
  return package;
}

std::vector<std::string> StartupCommands(const std::string& feederPath) {
  return {"touch /etc/upgrade_started", "touch /tmp/ramdisk/qel-wait-during-startup",
          "pkill -SIGINT service-manager", feederPath + " &"};
}

// The order is part of the expectation. The files wait in /tmp while the RAM disk is replaced,
// since anything put under the mount point beforehand would be lost or hidden by the new mount.
std::vector<std::string> InstallAndValidateCommands() {
  return {"umount /tmp/ramdisk/",
          kFreshRamDiskCommand,
          "mv /tmp/fs-validator /tmp/ramdisk/fs-validator",
          "mv /tmp/kernel_image /tmp/ramdisk/kernel_image",
          "mv /tmp/filesystem.db /tmp/ramdisk/filesystem.db",
          "/tmp/ramdisk/fs-validator /tmp/ramdisk/kernel_image /tmp/ramdisk/filesystem.db"};
}

std::vector<std::string> AllCleanupCommands() {
  return {"rm -rf /usr/share/gtk-doc",
          "rm -rf /lib/modules/2.6.35.3/",
          "rm -rf /lib/modules/2.6.35.3-00108-g29117d2/",
          "rm -rf /lib/modules/2.6.35.3-00131-gbe8c2d2/",
          "rm -rf /lib/modules/2.6.35.3-00225-gcb58267/",
          "rm -rf /usr/share/snmp",
          "rm -rf /usr/share/glib-2.0"};
}

std::vector<std::string> HandOffCommands(const std::string& killCommand) {
  std::vector<std::string> commands;
  if (!killCommand.empty()) commands.push_back(killCommand);
  commands.push_back("watchdog /dev/watchdog -T 5");
  return commands;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<std::string> LogLines(const sandbox::RunResult& result) {
  std::vector<std::string> lines;
  for (const sandbox::SyslogRecord& record : result.syslog) {
    std::string line = "<" + std::to_string(record.priority) + ">";
    // The mark goes between priority and message, so a record from another identity can never
    // equal an expected plain line. Messages keep their own newline; none is added.
    if (record.identity != "upgrader") line += "[identity " + record.identity + "] ";
    lines.push_back(line + record.message);
  }
  return lines;
}

std::string RecordText(const sandbox::RunResult& result, const std::string& name) {
  const std::string* text = result.Record(name);
  return text ? *text : "(no record)";
}

bool Exists(const sandbox::RunResult& result, const std::string& path) {
  return result.Find(path) != nullptr;
}

// A missing file ends this function at once, before its null state is used, while differing
// contents are reported and the loop goes on. The payloads must reach position 4.
void ExpectInstalledFiles(const sandbox::RunResult& result, const Payloads& payloads) {
  for (const InstalledPlace& file : kInstalledPlaces) {
    const sandbox::FileState* state = result.Find(file.path);
    ASSERT_NE(state, nullptr) << file.path;
    EXPECT_EQ(state->contents, payloads.byPosition[file.position]) << file.path;
  }
}

std::string ExpectedProgress(const Payloads& payloads) {
  std::size_t total = 0;
  for (const std::string& payload : payloads.byPosition) total += payload.size();
  std::string lines = "Upgrade file size" + std::to_string(total) + "\n";
  // The outer header takes 128 bytes and so does each inner one. With payloads of 10 and 20 bytes
  // the totals printed are 256 and then 394 (256 + 10 + 128). The file size line above counts
  // payload bytes only.
  std::size_t consumed = 128;
  for (const std::string& payload : payloads.byPosition) {
    consumed += 128;
    lines += "Read 128 bytes: Total " + std::to_string(consumed) + "\n";
    lines += "Bytes to read " + std::to_string(payload.size()) + "\n";
    consumed += payload.size();
  }
  // The extraction lines follow all the reading lines, and positions 0 and 1 get none because they
  // are skipped.
  for (std::size_t position = 2; position <= 4; ++position) {
    lines += "Bytes to extract " + std::to_string(payloads.byPosition[position].size()) + "\n";
  }
  return lines;
}

}  // namespace qv::upgrader::e2e
