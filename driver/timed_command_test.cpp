// The validator's run with a time limit (-DQV_VALIDATOR_TIMEOUT_SECONDS):
// a command that never ends is killed with everything it started, and the
// program goes on. Run in the device sandbox, as the package stage is.
#include "driver/timed_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "driver/command_runner.h"
#include "driver/package_stage.h"
#include "package/package_writer.h"
#include "sandbox/device_sandbox.h"

namespace qv::upgrader {
namespace {

using sandbox::DeviceEntry;

std::string Record(const std::string& name) {
  return std::string(sandbox::RecordDirectory()) + "/" + name;
}

// Whether the process named in the record still runs: a killed one may
// stay a zombie until its new parent reaps it.
bool Alive(const std::string& pidRecord) {
  std::ifstream in(pidRecord);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return true;  // no proof that it is gone
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return false;
    }
    ::usleep(10 * 1000);
  }
  return true;
}

TEST(TimedCommandTest, CommandsThatEndAreWaitedForAndGiveTheirStatus) {
  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(sandbox::RunFunction(
      sandbox::DeviceLayout(),
      [] {
        bool timedOut = false;
        const int status = RunTimedShellCommand("exit 3", 5, timedOut);
        return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 3 ? 0 : 1;
      },
      result, error))
      << error;
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.shellCommands, (std::vector<std::string>{"exit 3"}));
}

// The command and a process it started in the background are both gone
// after the limit; the caller, in another process group, is not touched.
TEST(TimedCommandTest, CommandThatNeverEndsIsKilledWithItsProcessGroup) {
  const std::string command = "sleep 600 & echo $! > " + Record("child") + "; echo $$ > " +
                              Record("shell") + "; exec sleep 600";
  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(sandbox::RunFunction(
      sandbox::DeviceLayout(),
      [&command] {
        bool timedOut = false;
        const int status = RunTimedShellCommand(command.c_str(), 1, timedOut);
        if (!timedOut) return 1;
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return 2;
        if (Alive(Record("shell")) || Alive(Record("child"))) return 3;
        return 0;
      },
      result, error))
      << error;
  EXPECT_EQ(result.exitStatus, 0) << "1: not timed out; 2: not killed; 3: a process lives";
}

// The package stage with a limit: the log line, the marker kept, the run
// goes on to the hand-off (code 1).
TEST(TimedCommandTest, PackageStageLogsAValidatorThatNeverEnds) {
  upgradeFile::PackageFields fields;
  std::vector<upgradeFile::InnerFileSource> innerFiles;
  for (const std::string& payload :
       {std::string("zero"), std::string("one"), std::string("#!/bin/sh\nexec sleep 600\n"),
        std::string("kernel"), std::string("db")}) {
    innerFiles.push_back(upgradeFile::InnerFileSource::FromBytes(payload));
  }
  upgradeFile::PackageWriter writer;
  std::string package;
  ASSERT_TRUE(writer.WriteToString(fields, innerFiles, package)) << writer.ErrorMessage();
  sandbox::DeviceLayout layout;
  layout.entries.push_back(DeviceEntry::File("/tmp/ramdisk/ud-package", package));
  layout.entries.push_back(DeviceEntry::File("/etc/upgrade_started", ""));
  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(sandbox::RunFunction(
      layout,
      [] {
        upgradeFile::UpgradeFile reader("/tmp/ramdisk/ud-package");
        CommandRunner commands;
        return RunPackageStage(reader, commands, 1);
      },
      result, error))
      << error;
  EXPECT_EQ(result.exitStatus, 1);
  ASSERT_EQ(result.syslog.size(), 1u);
  EXPECT_EQ(result.syslog[0].priority & 7, 3);
  EXPECT_EQ(result.syslog[0].message, "Firmware validation failed: no exit after 1 s\n");
  EXPECT_NE(result.Find("/etc/upgrade_started"), nullptr);
}

}  // namespace
}  // namespace qv::upgrader
