/*
 * Feeds hand-built wait statuses to ValidatorSucceeded, so no process has to be started, and
 * checks both the verdict and the failure text.
 */
#include "driver/validator_status.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace qv::upgrader {
namespace {

// Wait statuses as the kernel reports them: exit status in bits 8..15, a
// terminating signal in bits 0..6.
constexpr int ExitedWith(int status) { return status << 8; }
constexpr int KilledBy(int signalNumber) { return signalNumber; }

TEST(ValidatorStatusTest, ExitZeroIsTheOnlySuccess) {
  // A marker text, since an empty string could not show that success leaves `failure` alone.
  std::string failure = "untouched";
  EXPECT_TRUE(ValidatorSucceeded(ExitedWith(0), failure));
  EXPECT_EQ(failure, "untouched");
}

// Exit status 255 is encoded as 65280; signal 15 with the core-dump bit is 143, and must still
// read as 15.
TEST(ValidatorStatusTest, EveryOtherResultNamesItsCause) {
  struct Case {
    int systemResult;
    const char* failure;
  } const cases[] = {
      {-1, "could not run validator"},         {ExitedWith(1), "exit status 1"},
      {ExitedWith(2), "exit status 2"},        {ExitedWith(127), "exit status 127"},
      {ExitedWith(255), "exit status 255"},    {KilledBy(SIGKILL), "signal 9"},
      {KilledBy(SIGTERM) | 0x80, "signal 15"},  // core dumped
      {KilledBy(SIGSEGV), "signal 11"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so text from the previous one cannot pass.
    std::string failure;
    EXPECT_FALSE(ValidatorSucceeded(c.systemResult, failure)) << c.failure;
    EXPECT_EQ(failure, c.failure);
  }
}

}  // namespace
}  // namespace qv::upgrader
