// The space stage against policies that answer as told, so that every
// combination of result and flag is reached, including a measure that fails
// and a cleanup that reports success without setting its flag. The stage
// logs, so it runs inside the device sandbox, which records the log.
#include "driver/space_stage.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"

namespace qv::upgrader {
namespace {

enum class Write { Nothing, False, True };

struct Answer {
  bool result;
  Write flag;
};

// Records the flag each call finds on entry, so the trace shows that the
// stage resets it before the call.
class AnsweringPolicy : public cleanup::CleanupBase {
 public:
  AnsweringPolicy(Answer requireAnswer, Answer performAnswer)
      : CleanupBase(kFreeSpaceRequired), require(requireAnswer), perform(performAnswer) {}

  bool RequireCleanup(bool& cleanupNeeded) override {
    return Apply("require", require, cleanupNeeded);
  }
  bool PerformCleanup(bool& enoughSpace) override { return Apply("perform", perform, enoughSpace); }

  std::string trace;

 private:
  bool Apply(const char* call, Answer answer, bool& flag) {
    trace += std::string(call) + "(" + (flag ? "true" : "false") + ") ";
    if (answer.flag != Write::Nothing) flag = answer.flag == Write::True;
    return answer.result;
  }

  Answer require;
  Answer perform;
};

std::vector<std::string> LogLines(const sandbox::RunResult& result) {
  std::vector<std::string> lines;
  for (const sandbox::SyslogRecord& record : result.syslog) {
    lines.push_back("<" + std::to_string(record.priority) + ">" + record.message);
  }
  return lines;
}

TEST(SpaceStageTest, GoesOnOnlyWhenNoCleanupIsNeededOrItReachedTheRequirement) {
  const std::string running = "<15>Running cleanup to allow for upgrade\n";
  const std::string endsShort = "<11>Unable to sufficiently cleanup the OS\n";
  const Answer unused{false, Write::Nothing};
  struct Case {
    const char* name;
    Answer require;
    Answer perform;
    const char* trace;  // calls with the flag found on entry, then the verdict
    std::vector<std::string> log;
  } const cases[] = {
      {"measure fails", {false, Write::Nothing}, unused, "require(false) -> go on", {}},
      {"measure fails, flag written anyway",
       {false, Write::True},
       unused,
       "require(false) -> go on",
       {}},
      {"enough space", {true, Write::False}, unused, "require(false) -> go on", {}},
      {"cleanup reaches the requirement",
       {true, Write::True},
       {true, Write::True},
       "require(false) perform(false) -> go on",
       {running}},
      {"cleanup succeeds without setting its flag",
       {true, Write::True},
       {true, Write::Nothing},
       "require(false) perform(false) -> stop",
       {running, endsShort}},
      {"cleanup ends short",
       {true, Write::True},
       {true, Write::False},
       "require(false) perform(false) -> stop",
       {running, endsShort}},
      {"cleanup fails with its flag set",
       {true, Write::True},
       {false, Write::True},
       "require(false) perform(false) -> stop",
       {running, endsShort}},
      {"cleanup fails",
       {true, Write::True},
       {false, Write::Nothing},
       "require(false) perform(false) -> stop",
       {running, endsShort}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer require = c.require;
    const Answer perform = c.perform;
    sandbox::RunResult result;
    std::string error;
    ASSERT_TRUE(sandbox::RunFunction(
        sandbox::DeviceLayout(),
        [require, perform] {
          AnsweringPolicy policy(require, perform);
          const bool goOn = EnsureFreeSpace(policy);
          std::cout << policy.trace << "-> " << (goOn ? "go on" : "stop") << std::flush;
          return 0;
        },
        result, error))
        << "the device sandbox could not be set up: " << error;
    EXPECT_EQ(result.standardOutput, c.trace);
    EXPECT_EQ(LogLines(result), c.log);
    EXPECT_TRUE(result.shellCommands.empty());
  }
}

}  // namespace
}  // namespace qv::upgrader
