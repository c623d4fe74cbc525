// The reproduction after a stress, as the program runs it: its budget bounds
// the runs a hanging tool holds, an interruption before it measured leaves
// no command that promises a chance, and --reproduce-for 0 starts none.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/ptrace_tracer.h"
#include "race_harness.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

/// A plain stress of one run whose hook check and listener both deliver (a
/// violation), in `mode` besides, with these arguments added.
RaceLaunch one_violating_run(const PrivateDir& dir, const std::string& mode, std::vector<std::string> args) {
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  RaceLaunch launch;
  launch.mode = mode;
  launch.env = {{"FAKE_ZARN_SHARED", shared.string()}};
  launch.args = {"--runs", "1", "-j", "1"};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  return launch;
}

/// How many lines of the fake's report start with `word` and a space.
std::size_t lines_starting(const fs::path& report, const std::string& word) {
  std::istringstream lines(read_whole_file(report));
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(word + " ")) ++count;
  return count;
}

// The stress's one run violates; every hook check after it hangs, as a tool
// may once the machine changes under it. The round's run is ended at the
// budget's end, not at its hook check's own bound of a minute.
TEST(ReproductionRun, ItsBudgetEndsARunWhoseToolHangs) {
  PrivateDir dir;
  const ProgramRun run = run_race(one_violating_run(dir, "both,later_hooks_hang", {"--reproduce-for", "3s"}), dir);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "\n  round 1: 50 ms, 0 violations in 0 runs; 1 run cut short, not counted ("))
      << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "the reproduction saw no violation in 0 runs here")) << excerpt(run.out);
  // Far below the 60 s the hook check would have been waited for.
  EXPECT_LT(run.seconds, 30) << excerpt(run.out);
}

// Ctrl-C while the first narrowing round races: that round saw violations,
// but it is no measuring round, so no command may promise its chance.
TEST(ReproductionRun, InterruptedWhileNarrowingItPrintsNoCommand) {
  PrivateDir dir;
  const fs::path summary = dir.path() / "summary.json";
  RaceLaunch launch = one_violating_run(dir, "both", {"--reproduce-for", "40s", "--summary-json", summary.string()});
  bool sent = false;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    // The stress's own hook check, then two of the round's.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lines_starting(dir.report(), "hook-check") < 3 && !exited() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (exited() || lines_starting(dir.report(), "hook-check") < 3) return;
    ::kill(pid, SIGINT);
    sent = true;
  };
  const ProgramRun run = run_race(launch, dir);
  ASSERT_TRUE(sent) << excerpt(run.out);
  EXPECT_EQ(run.signal, SIGINT) << "exit code " << run.exit_code << "\n" << excerpt(run.out);
  EXPECT_TRUE(contains(run.out,
                       "\ninterrupted before its measuring round: no command can promise the failure "
                       "(the narrowing saw "))
      << excerpt(run.out);
  EXPECT_FALSE(contains(run.out, "reproduce: ")) << excerpt(run.out);
  EXPECT_FALSE(contains(run.out, "after a fix: ")) << excerpt(run.out);
  EXPECT_FALSE(contains(run.out, "probability")) << excerpt(run.out);
  const nlohmann::json file = nlohmann::json::parse(read_whole_file(summary));
  ASSERT_TRUE(file.contains("reproduction")) << file.dump();
  EXPECT_TRUE(file["reproduction"]["interrupted"].get<bool>()) << file.dump();
  EXPECT_TRUE(file["reproduction"]["reproducer"].is_null()) << file.dump();
}

// Started by a relative name, as a tool's build starts it: every command the
// stress prints begins with that name as typed, and runs as printed from
// where the stress ran.
TEST(ReproductionRun, ItsCommandsNameTheProgramAsItWasStartedAndRunAsPrinted) {
  PrivateDir dir;
  const fs::path program(RACE_PROGRAM_FAKE);
  const std::string typed = "./" + program.filename().string();
  RaceLaunch launch;
  launch.program = typed;
  launch.cwd = program.parent_path();
  launch.mode = "both";
  launch.args = {"--runs", "4", "-j", "2", "--reproduce-for", "20s"};
  const ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out);
  for (const char* label : {"rerun its settings:", "reproduce:", "after a fix:"}) {
    SCOPED_TRACE(label);
    const std::optional<std::vector<std::string>> args = command_arguments(run.out, label, typed);
    ASSERT_TRUE(args) << excerpt(run.out);
    EXPECT_FALSE(contains(run.out, std::string("\n") + label + " stream_hook_race ")) << excerpt(run.out);
    RaceLaunch again = launch;
    again.args = *args;
    // Each command races the tool that always delivers twice: it fails, and
    // a command it did not accept would fail with the usage text instead.
    const ProgramRun printed = run_race(again, dir);
    EXPECT_EQ(printed.exit_code, 101) << excerpt(printed.out);
    EXPECT_FALSE(contains(printed.err, "usage:")) << printed.err;
  }
}

// Found without a trace, the reproducer is offered again traced by ptrace,
// which needs no root: that command is the reproducer's with the recorder
// added, it runs as printed, and its failures say why from their trace.
TEST(ReproductionRun, AnUntracedFindOffersItsCommandTracedByPtrace) {
  const PtraceSupport support = probe_ptrace_tracing();
  if (!support.available) GTEST_SKIP() << "no ptrace here: " << support.why_not;
  PrivateDir dir;
  const ProgramRun run =
      run_race(dir, "both", {"--runs", "4", "-j", "2", "--explain", "off", "--reproduce-for", "20s"});
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out);
  const std::optional<std::vector<std::string>> reproduce = command_arguments(run.out, "reproduce:");
  const std::optional<std::vector<std::string>> traced = command_arguments(run.out, "explain:");
  ASSERT_TRUE(reproduce && traced) << excerpt(run.out);
  std::vector<std::string> expected = *reproduce;
  expected.insert(expected.end(), {"--explain", "ptrace"});
  EXPECT_EQ(*traced, expected) << excerpt(run.out);

  const ProgramRun again = run_race(dir, "both", *traced);
  EXPECT_EQ(again.exit_code, 101) << excerpt(again.out);
  EXPECT_TRUE(contains(again.out, "\nfile trace: ptrace (slows the tool's file calls)\n")) << excerpt(again.out);
  EXPECT_TRUE(contains(again.out, "\nwhy: ")) << excerpt(again.out);
  EXPECT_FALSE(contains(again.out, "\nwhy: from the timeline")) << excerpt(again.out);
  // Traced already: no second offer.
  EXPECT_FALSE(contains(again.out, "\nexplain: ")) << excerpt(again.out);
}

// The name the program was started by is outside bytes like any other: a
// terminal escape in it is shown by the one rule, never sent raw.
TEST(ReproductionRun, AProgramNameIsShownByTheOneRuleForOutsideBytes) {
  PrivateDir dir;
  const fs::path link = dir.path() / "race\x1b[31m";
  fs::create_symlink(RACE_PROGRAM_FAKE, link);
  RaceLaunch launch = one_violating_run(dir, "both", {"--reproduce-for", "0"});
  launch.program = link.string();
  const ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "\nrerun its settings: " + (dir.path() / "race\\x1b[31m").string() + " --only-run 0 "))
      << excerpt(run.out);
  EXPECT_FALSE(contains(run.out, "\x1b")) << excerpt(run.out);
}

TEST(ReproductionRun, ZeroStartsNone) {
  PrivateDir dir;
  const ProgramRun run = run_race(one_violating_run(dir, "both", {"--reproduce-for", "0"}), dir);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out);
  EXPECT_EQ(lines_starting(dir.report(), "hook-check"), 1u) << excerpt(run.out);
  EXPECT_FALSE(contains(run.out, "reproduc")) << excerpt(run.out);
}

}  // namespace
