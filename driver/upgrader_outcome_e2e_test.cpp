// End-to-end runs of the recording program (upgrader-recording: the build's
// program keeping its outcome record in /etc/upgrade_outcome and giving the
// validator the package's facts) in the device sandbox, in the default
// build and, with its signed packages and its four more fields, in the
// signing build (testsupport/outcome_e2e_cases.h).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "testsupport/e2e_device.h"
#include "testsupport/outcome_e2e_cases.h"
#include "testsupport/outcome_record_build.h"
#include "testsupport/package_bytes.h"

namespace qv::upgrader::e2e {
namespace {

RecordBuild Build() {
  return RecordBuildRunning([](const sandbox::DeviceLayout& layout, sandbox::RunResult& result) {
    std::string error;
    ASSERT_TRUE(RunUpgrader({QV_RECORDING_UPGRADER_PATH, ""}, layout, {kFeederPath}, result, error))
        << error;
  });
}

class OutcomeRoadTest : public testing::TestWithParam<RoadCase> {};

TEST_P(OutcomeRoadTest, RecordIsTheRoadsOwn) { ExpectRoad(GetParam(), Build()); }

INSTANTIATE_TEST_SUITE_P(Roads, OutcomeRoadTest, testing::ValuesIn(RoadCases()), CaseName());

TEST(RecordedRunTest, AttemptsAreCountedOverRunsOfTheSamePackage) {
  ExpectAttemptsCounted(Build());
}

TEST(RecordedRunTest, ValuesAreEscaped) { ExpectValuesEscaped(Build()); }

// The recording program built with a validator limit of 2 s.
TEST(RecordedRunTest, ValidatorPastItsTimeLimitIsRecordedAsFailed) {
  RecordBuild build = Build();
  build.run = [](const sandbox::DeviceLayout& layout, sandbox::RunResult& result) {
    std::string error;
    ASSERT_TRUE(
        RunUpgrader({QV_TIMED_RECORDING_UPGRADER_PATH, ""}, layout, {kFeederPath}, result, error))
        << error;
  };
  ExpectValidatorPastItsTimeLimit(build, 2);
}

TEST(RecordedRunTest, ValidatorSeesTheStartedRecordAndItsFacts) {
  ExpectStartedRecordAndFacts(Build());
}

TEST(RecordedRunTest, RecordFileIsTheProgramsOwn) { ExpectRecordFileIsTheProgramsOwn(Build()); }

// The build's own program, configured with neither option: no record, and
// facts for the validator only in a signing build.
TEST(RecordedRunTest, TheBuildsProgramKeepsNoRecord) {
  RecordBuild build = Build();
  build.run = [](const sandbox::DeviceLayout& layout, sandbox::RunResult& result) {
    std::string error;
    ASSERT_TRUE(RunUpgrader({QV_UPGRADER_PATH, ""}, layout, {kFeederPath}, result, error)) << error;
  };
  ExpectNoRecordAndFacts(build, build.signing);
}

#ifndef QV_RECORDING_SIGNING
// The start-up example of docs/upgrader.md, run by the device's busybox sh:
// it stops delivering after 3 attempts that did not install, and reads the
// record as data (a name made to run a command when sourced runs nothing).
TEST(RecordedRunTest, StartupExampleOfTheDocsReadsTheRecordWithoutRunningIt) {
  std::string page;
  ASSERT_TRUE(testsupport::ReadFileBytes(QV_SOURCE_DIR "/docs/upgrader.md", page));
  const std::size_t start = page.find("```sh\n#!/bin/sh\n# Reads /etc/upgrade_outcome");
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = page.find("```\n", start + 6);
  ASSERT_NE(end, std::string::npos);
  const std::string script = page.substr(start + 6, end - start - 6);
  const struct {
    const char* name;
    std::string outcome;
    unsigned attempt;
    int exitStatus;
  } cases[] = {
      {"third failure", "validator-failed", 3, 1},
      {"second failure", "validator-failed", 2, 0},
      {"installed", "installed", 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::DeviceLayout layout;
    layout.entries.push_back(sandbox::DeviceEntry::File("/etc/startup-example", script, 0755));
    layout.entries.push_back(sandbox::DeviceEntry::File("/etc/upgrade_started", ""));
    layout.entries.push_back(sandbox::DeviceEntry::File(
        kOutcomeRecordPath, "outcome=" + c.outcome +
                                "\nmessage=m\npackage=/tmp/ramdisk//ud$(touch /tmp/ran)\nsize=1\n"
                                "headers_md5=\nvalidator_status=1\nattempt=" +
                                std::to_string(c.attempt) + "\n"));
    sandbox::RunResult result;
    std::string error;
    ASSERT_TRUE(sandbox::RunFunction(
        layout,
        [] {
          const std::string command =
              "/etc/startup-example 2> " + std::string(sandbox::RecordDirectory()) + "/stderr";
          const int status = std::system(command.c_str());
          return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
        },
        result, error))
        << error;
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(Exists(result, "/etc/upgrade_started"), c.exitStatus == 0);
    EXPECT_FALSE(Exists(result, "/tmp/ran")) << "a value was run";
    EXPECT_EQ(RecordText(result, "stderr"),
              c.exitStatus == 0 ? ""
                                : "upgrade: /tmp/ramdisk//ud$(touch /tmp/ran) failed 3 times "
                                  "(validator-failed); not delivered again\n");
  }
}
#endif

}  // namespace
}  // namespace qv::upgrader::e2e
