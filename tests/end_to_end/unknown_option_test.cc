// The command line: an option the program does not know is an error that
// shows the usage, before any tool runs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "race_harness.h"
#include "test_support.h"
#include "text/text.h"

namespace {

class UnknownOption : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UnknownOption, IsAnErrorWithTheUsage) {
  const std::vector<std::string>& args = GetParam();
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "exactly_once", args);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(contains(run.err, "error: unrecognized option '" + args.front() + "'")) << run.err;
  EXPECT_TRUE(contains(run.err, "usage: ")) << run.err;
  EXPECT_TRUE(run.commands.empty()) << "the tool was run";
}

INSTANTIATE_TEST_SUITE_P(CommandLine, UnknownOption,
                         testing::Values(std::vector<std::string>{"-x"}, std::vector<std::string>{"-xyz"},
                                         std::vector<std::string>{"--frobnicate", "exactly_once"}),
                         [](const auto& info) { return param_name(info.param.front()); });

}  // namespace
