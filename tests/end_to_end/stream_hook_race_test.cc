// The race program as its users meet it: run as a child, judged by its
// report and exit status, against the bundled tool and a misbehaving fake.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/version.h"
#include "platform/process.h"
#include "race_harness.h"
#include "race/sandbox.h"
#include "test_support.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

TEST(RaceProgram, PassesAgainstTheBundledTool) {
  ProgramRun run = run_program(RACE_PROGRAM, "");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "case stream_and_hook_check_deliver_exactly_once ... ok")) << run.out;
  EXPECT_TRUE(contains(run.out, "result: ok. 1 passed; 0 failed")) << run.out;
}

TEST(RaceProgram, PassesRepeatedlyAndConcurrently) {
  // Two rounds of three programs at once: more at once, beside the rest of
  // a parallel suite, can deny a listener its 500 ms on a two-core machine.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<ProgramRun>> runs;
    for (int i = 0; i < 3; ++i)
      runs.push_back(std::async(std::launch::async, [] { return run_program(RACE_PROGRAM, ""); }));
    for (auto& run : runs) {
      ProgramRun result = run.get();
      EXPECT_EQ(result.exit_code, 0) << result.out;
    }
  }
}

TEST(RaceProgram, RunsWithItsStandardStreamsClosed) {
  PrivateDir tmp;
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "exec \"$0\" <&- >&- 2>&-", RACE_PROGRAM};
  set_env(command, "TMPDIR", tmp.tmpdir().string());
  EXPECT_EQ(run_to_end(command).exit_code, 0);
  EXPECT_TRUE(fs::is_empty(tmp.tmpdir()));
}

TEST(RaceProgram, ListsItsOneCaseAtTheTruePositionOfItsName) {
  ProgramRun run = run_program(RACE_PROGRAM, "", {"--list"});
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      run.out, match,
      std::regex(R"(^stream_and_hook_check_deliver_exactly_once: integration test \((.+):(\d+):(\d+)\)\n$)")))
      << run.out;
  std::ifstream source(fs::path(SOURCE_DIR) / match[1].str());
  ASSERT_TRUE(source) << match[1];
  std::string line;
  for (int i = 0; i < std::stoi(match[2]); ++i) std::getline(source, line);
  EXPECT_EQ(line.substr(std::stoul(match[3]) - 1, 42), "stream_and_hook_check_deliver_exactly_once");
}

struct ListCase {
  const char* name;
  std::vector<std::string> args;
  std::string listed;
};

class ListWithStressOptions : public testing::TestWithParam<ListCase> {};

// --list names what a stress would race and races nothing.
TEST_P(ListWithStressOptions, ListsTheSelectionAndStartsNoTool) {
  const ListCase& c = GetParam();
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "", c.args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  if (c.listed.empty()) {
    EXPECT_EQ(run.out, "");
  } else {
    EXPECT_TRUE(run.out.starts_with(c.listed + ": integration test (")) << run.out;
  }
  EXPECT_TRUE(run.commands.empty());
}

INSTANTIATE_TEST_SUITE_P(CommandLine, ListWithStressOptions,
                         testing::Values(ListCase{"runs_and_jobs",
                                                  {"--list", "--runs", "5", "-j", "2"},
                                                  "stream_and_hook_check_deliver_exactly_once"},
                                         ListCase{"duration_and_delays",
                                                  {"--duration=1m", "--hook-delay", "0..100", "--list", "hook_check"},
                                                  "stream_and_hook_check_deliver_exactly_once"},
                                         ListCase{"no_match", {"--list", "--jobs=4", "--exact", "stream"}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The single run's report and --help say which tool the program was built
// against, so that a user who ran the wrong build sees it at once.
TEST(RaceProgram, TheSingleRunAndItsHelpNameTheBoundTool) {
  const std::string header = "stream_hook_race " + std::string(kProgramVersion) + ", racing " + FAKE_ZARN + "\n";
  for (const char* mode : {"", "both"}) {
    SCOPED_TRACE(mode);
    const ProgramRun run = run_program(RACE_PROGRAM_FAKE, mode);
    EXPECT_EQ(run.out.rfind(header + "running 1 case\n", 0), 0u) << run.out;
  }
  const ProgramRun help = run_program(RACE_PROGRAM_FAKE, "", {"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.out;
  EXPECT_TRUE(contains(help.out, "\nIt races the tool it was built against:\n  " + std::string(FAKE_ZARN) + "\n"))
      << help.out;
}

TEST(RaceProgram, MissingToolFailsAtTheFirstSpawn) {
  ProgramRun run = run_program(RACE_PROGRAM_MISSING_TOOL, "");
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(contains(run.out, "\nspawn failed: No such file or directory\n")) << run.out;
}

/// The case's duration as the report gives it.
double reported_seconds(const std::string& report) {
  std::smatch match;
  if (!std::regex_search(report, match, std::regex(R"(exactly_once \.\.\. (?:ok|FAILED) \((\d+\.\d+) s\))"))) return -1;
  return std::stod(match[1]);
}

// The gap from the hook check's start to the stop's start holds the hook
// check itself and the delivery wait: a few milliseconds when the wait ends
// at its first poll, at least the whole 2 s window when it does not.
TEST(RaceTiming, HookDeliveryEndsTheDeliveryWaitAtOnce) {
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "hook_only");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_LT(run.between("hook-check", "stop"), std::chrono::milliseconds(1500)) << run.out;
}

TEST(RaceTiming, UndeliveredTokenIsAwaitedForTheWholeWindow) {
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "neither");
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_GE(run.between("hook-check", "stop"), std::chrono::seconds(2)) << run.out;
}

TEST(RaceOrder, SendFailureStopsTheCaseBeforeTheHookCheck) {
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "send_exit_3");
  EXPECT_EQ(run.commands, (std::vector<std::string>{"poll", "send"}));
  ProgramRun missing = run_program(RACE_PROGRAM_FAKE, "no_info");
  EXPECT_EQ(missing.commands, std::vector<std::string>{"poll"});
}

TEST(RaceOrder, AFullRunCallsEachInvocationOnceInOrder) {
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "exactly_once");
  EXPECT_EQ(run.commands, (std::vector<std::string>{"poll", "send", "hook-check", "stop"}));
  EXPECT_EQ(run.homes.size(), 1u);
  // Each tool run holds only what this test process itself passed down:
  // none of the program's pipes or files.
  std::string inherited = "-";
  for (int fd : inheritable_fds()) inherited += std::to_string(fd) + "-";
  EXPECT_EQ(run.tool_fds, std::set<std::string>{inherited});
  // The hook check starts at least 50 ms after the send has exited (the
  // send's record is written before it exits).
  EXPECT_GE(run.between("send", "hook-check"), std::chrono::milliseconds(50));
}

TEST(SlowRace, ListenerThatIgnoresTheStopIsKilledAndCounted) {
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "ignore_stop");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_GE(reported_seconds(run.out), 12.0) << run.out;
}

}  // namespace
