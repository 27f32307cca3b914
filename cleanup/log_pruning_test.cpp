// The log finders and removers, run in the device sandbox on a device with
// rotated logs of every kind, including names that are never to be touched.
#include "cleanup/log_pruning.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"
#include "testsupport/device_run.h"

namespace qv::upgrader::cleanup::utils {
namespace {

using qv::sandbox::DeviceEntry;
using qv::sandbox::DeviceLayout;
using qv::sandbox::RunResult;
using testsupport::PresentInDevice;
using testsupport::RunInDevice;

struct Source {
  const char* name;
  bool (*find)(long&);
  bool (*unlinkEarliest)();
};
const Source kSources[] = {
    {"home", FindEarliestHomeLogTime, UnlinkEarliestHomeLogFile},
    {"messages", FindEarliestVarLogMessageTime, UnlinkEarliestVarLogMessage},
    {"syslog", FindEarliestVarLogSyslogTime, UnlinkEarliestVarLogSyslogTime},
};

// For each source, until its finder finds nothing: prints "<source>
// <modification time>", then calls the remover and prints "removed" when it
// returned true. Ends with "<source> none <time left>" and the result of one
// more remover call.
int DrainEverySource() {
  for (const Source& source : kSources) {
    for (int pass = 0; pass < 20; ++pass) {
      long modificationTime = -1;
      if (!source.find(modificationTime)) {
        std::cout << source.name << " none " << modificationTime << " "
                  << (source.unlinkEarliest() ? "removed" : "nothing") << std::endl;
        break;
      }
      std::cout << source.name << " " << modificationTime << " "
                << (source.unlinkEarliest() ? "removed" : "nothing") << std::endl;
    }
  }
  return 0;
}

DeviceEntry LogAt(const std::string& path, long modificationTime) {
  DeviceEntry entry = DeviceEntry::File(path, "log");
  entry.modificationTime = modificationTime;
  return entry;
}

TEST(LogPruningTest, RemovesEachSourcesOldestNameFirstAndNothingElse) {
  DeviceLayout layout;
  // Modification times name the files in the output; they play no part in
  // the order, which the numbers alone decide.
  layout.entries = {
      LogAt("/home/logs/log-00005.txt.gz", 105),
      LogAt("/home/logs/log-00000.txt.gz", 100),
      LogAt("/home/logs/log-00999.txt.gz", 199),
      LogAt("/home/logs/log-00007.txt.gz", 0),  // a time of 0 still counts as found
      LogAt("/home/logs/log-01000.txt.gz", 1),
      LogAt("/home/logs/log-5.txt.gz", 2),
      LogAt("/var/log/messages.2.gz", 202),
      LogAt("/var/log/messages.50.gz", 250),
      LogAt("/var/log/messages.0.gz", 3),
      LogAt("/var/log/messages.51.gz", 4),
      LogAt("/var/log/messages", 5),
      LogAt("/var/log/messages.3", 6),
      LogAt("/var/log/syslog.3.gz", 303),
      LogAt("/var/log/syslog.7.gz", 307),
      LogAt("/var/log/syslog.4.gz", 304),
      LogAt("/var/log/syslog.1.gz", 301),  // the last number tried
      LogAt("/var/log/syslog", 7),
      DeviceEntry::File("/var/log/syslog.5.gz/inner", "not a log"),
      // A link counts by what it leads to: to a log it is one, dangling not.
      LogAt("/var/log/archive/syslog-old", 399),
      DeviceEntry::Symlink("/var/log/syslog.6.gz", "archive/syslog-old"),
      DeviceEntry::Symlink("/var/log/messages.49.gz", "/nowhere"),
  };
  RunResult result;
  ASSERT_TRUE(RunInDevice(layout, DrainEverySource, result));
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput,
            "home 100 removed\n"
            "home 105 removed\n"
            "home 0 removed\n"
            "home 199 removed\n"
            "home none -1 nothing\n"
            "messages 250 removed\n"
            "messages 202 removed\n"
            "messages none -1 nothing\n"
            "syslog 307 removed\n"
            "syslog 399 removed\n"
            "syslog 304 removed\n"
            "syslog 303 removed\n"
            "syslog 301 removed\n"
            "syslog none -1 nothing\n");
  for (const char* kept :
       {"/home/logs/log-01000.txt.gz", "/home/logs/log-5.txt.gz", "/var/log/messages.0.gz",
        "/var/log/messages.51.gz", "/var/log/messages", "/var/log/messages.3", "/var/log/syslog",
        "/var/log/syslog.5.gz/inner", "/var/log/archive/syslog-old", "/var/log/messages.49.gz"}) {
    EXPECT_TRUE(PresentInDevice(result, kept)) << kept;
  }
  // The link itself is what was removed, not the file it leads to.
  EXPECT_FALSE(PresentInDevice(result, "/var/log/syslog.6.gz"));
}

TEST(LogPruningTest, NoLogsFindsAndRemovesNothing) {
  DeviceLayout layout;
  layout.entries = {DeviceEntry::Directory("/home/logs"), DeviceEntry::Directory("/var/log")};
  RunResult result;
  ASSERT_TRUE(RunInDevice(layout, DrainEverySource, result));
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput,
            "home none -1 nothing\nmessages none -1 nothing\nsyslog none -1 nothing\n");
}

// A removal that fails still reports the file as present and removed; the
// same file is found again, and EarliestLogFileName names it.
TEST(LogPruningTest, AFailedRemovalLeavesTheSameFileToBeFoundAgain) {
  DeviceLayout layout;
  DeviceEntry stuck = LogAt("/var/log/messages.9.gz", 909);
  stuck.immovable = true;
  layout.entries = {stuck, LogAt("/var/log/messages.8.gz", 808)};
  RunResult result;
  ASSERT_TRUE(RunInDevice(
      layout,
      [] {
        for (int pass = 0; pass < 2; ++pass) {
          long modificationTime = -1;
          const bool found = FindEarliestVarLogMessageTime(modificationTime);
          std::string name = "unset";
          const bool named = EarliestLogFileName(LogSource::VarLogMessages, name);
          std::cout << found << " " << modificationTime << " " << named << " " << name << " "
                    << UnlinkEarliestVarLogMessage() << std::endl;
        }
        std::string name = "unset";
        std::cout << EarliestLogFileName(LogSource::HomeLogs, name) << " " << name << std::endl;
        return 0;
      },
      result));
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput,
            "1 909 1 /var/log/messages.9.gz 1\n"
            "1 909 1 /var/log/messages.9.gz 1\n"
            "0 unset\n");
  EXPECT_TRUE(PresentInDevice(result, "/var/log/messages.8.gz"));
}

}  // namespace
}  // namespace qv::upgrader::cleanup::utils
