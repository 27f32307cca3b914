// The driver's start when the program was given no arguments at all, not
// even its own name: the sandbox's program runs always have a name, so the
// driver is called as a function inside the device sandbox instead.
#include "driver/upgrade_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"

namespace qv::upgrader {
namespace {

TEST(UpgradeDriverTest, NoArgumentsAtAllLogsAnEmptyNameAndHandsOff) {
  sandbox::RunResult result;
  std::string error;
  ASSERT_TRUE(sandbox::RunFunction(
      sandbox::DeviceLayout(),
      [] {
        char* argv[] = {nullptr};
        return RunUpgrade(0, argv);
      },
      result, error))
      << "the device sandbox could not be set up: " << error;

  ASSERT_TRUE(result.exited) << result.standardError;
  EXPECT_EQ(result.exitStatus, 0);
  std::vector<std::string> log;
  for (const sandbox::SyslogRecord& record : result.syslog) {
    log.push_back("<" + std::to_string(record.priority) + ">" + record.message);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"<11>Upg: V0.0.1: Beginning upgrade\n",
                                           "<11>: No watchdog provided\n"}));
  EXPECT_EQ(result.shellCommands, std::vector<std::string>{"watchdog /dev/watchdog -T 5"});
  EXPECT_TRUE(result.pkillCalls.empty());
  EXPECT_EQ(result.Find("/etc/upgrade_started"), nullptr);
}

}  // namespace
}  // namespace qv::upgrader
