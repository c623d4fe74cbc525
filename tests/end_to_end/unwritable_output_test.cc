// A failure report larger than a pipe holds, written where writing fails.
#include <string>

#include <gtest/gtest.h>

#include "race_harness.h"
#include "test_support.h"
#include "text/text.h"

namespace {

/// Fails with the listener's 100 KB of text quoted in the report.
const char* kBigReportMode = "chatty,neither";

TEST(BigReport, IsLargerThanAPipeHolds) {
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, kBigReportMode);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_GT(run.out.size(), 65536u);
}

class UnwritableOutput : public testing::TestWithParam<ProgramOutput> {};

TEST_P(UnwritableOutput, StillEndsWithTheFailureStatus) {
  RaceLaunch launch;
  launch.mode = kBigReportMode;
  launch.output = GetParam();
  ProgramRun run = run_race(launch);
  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_EQ(run.exit_code, 101) << run.err;
}

INSTANTIATE_TEST_SUITE_P(BigReport, UnwritableOutput,
                         testing::Values(ProgramOutput::closed_pipe, ProgramOutput::full_device), [](const auto& info) {
                           return std::string(info.param == ProgramOutput::closed_pipe ? "closed_pipe" : "dev_full");
                         });

}  // namespace
