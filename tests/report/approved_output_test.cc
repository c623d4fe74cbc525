// What the reports print, from fixed results, against the approved files in
// tests/approved/: the console of a stress that failed, passed, never
// exercised the race, or hunted and reproduced; one failure's block; the
// single run's report; the summary file. Nothing here runs a tool or reads
// a clock: the results are plain values, and the reporters are the real
// ones. README.md and docs/ show these files, copied in by
// scripts/approve.sh; the check approved_docs keeps the copies equal.
#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approved_files.h"
#include "model/reproduction.h"
#include "model/stress_plan.h"
#include "model/stress_summary.h"
#include "model/verdict.h"
#include "model/version.h"
#include "platform/report_file.h"
#include "private_dir.h"
#include "race/failure.h"
#include "race/runner.h"
#include "report/reporter.h"
#include "report/run_report.h"
#include "report/stress_console.h"
#include "report/summary_json.h"
#include "sample_traces.h"
#include "test_support.h"
#include "text/text.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr const char* kTool = "/opt/zarn/bin/zarn";
constexpr const char* kOwnership =
    "a cgroup per process set, under /sys/fs/cgroup/stream_hook_race.4242.5fa2d47bb41e8f26";

std::string token_of(std::uint64_t run) {
  return fmt::format("RACE_TOKEN_body_4242_{:019}", 1798993819347763000 + run);
}

/// One run as race_once would have returned it: its class's counts,
/// message and outputs, a timeline whose hook check starts 0.1 ms after its
/// planned delay, and where a recorder ran, `trace`.
RaceResult run_of(std::uint64_t run, RaceClass verdict, microseconds delay,
                  Perturbation perturbation = Perturbation::none, std::optional<FileTrace> trace = std::nullopt) {
  RaceResult result;
  result.run = run;
  result.verdict = verdict;
  result.hook_delay = delay;
  result.perturbation = perturbation;
  result.agent = "agent-4242";
  result.token = token_of(run);
  result.seconds = 0.71;
  Timeline& t = result.timeline;
  t.listener_started = 1.4;
  if (verdict == RaceClass::error) {
    // The listener published no info.json: the run went no further.
    result.message = "info.json missing: No such file or directory";
    result.where = {"src/race/race.cc", 92};
    t.stop_started = 502.1;
    t.listener_exited = 503.0;
    return result;
  }
  const double delay_ms = std::chrono::duration<double, std::milli>(delay).count();
  t.info_json_read = 501.8;
  t.send_started = 501.9;
  t.send_exited = 503.6;
  t.hook_check_started = 503.6 + delay_ms + 0.1;
  t.hook_check_exited = *t.hook_check_started + 1.2;
  t.stop_started = *t.hook_check_exited + 0.1;
  t.listener_exited = *t.stop_started + 201.5;
  result.send_exit_code = 0;
  result.hook_exit_code = 0;
  RaceFacts facts;
  facts.stream_count = verdict == RaceClass::stream || verdict == RaceClass::duplicated ? 1 : 0;
  facts.hook_count = verdict == RaceClass::hook || verdict == RaceClass::duplicated ? 1 : 0;
  result.stream_count = facts.stream_count;
  result.hook_count = facts.hook_count;
  // The listener prints at its next pulse after the send.
  if (facts.stream_count > 0) t.token_first_seen = 504.5;
  const std::string stream_out = "listening\n" + std::string(facts.stream_count > 0 ? result.token + "\n" : "");
  const std::string hook_out = facts.hook_count > 0 ? result.token + "\n" : "";
  result.listener_out = {stream_out, 0};
  result.hook_out = {hook_out, 0};
  MessageDetails details;
  details.outputs = fmt::format("stream stdout: {}\nhook stdout: {}", quoted_form(stream_out), quoted_form(hook_out));
  if (const std::optional<ClassFailure> failure = class_failure(facts, details)) {
    result.message = failure->message;
    result.compared = failure->compared;
    if (failure->shows_position) result.where = {"src/race/race.cc", 332};
  }
  if (trace) result.trace = *trace;
  return result;
}

/// The summary a stress of `plan` starts from, as the scheduler fills it in.
StressSummary summary_of(const StressPlan& plan, std::string_view file_trace) {
  StressSummary summary;
  summary.program_version = kProgramVersion;
  summary.tool = plan.tool;
  summary.runs_requested = plan.runs;
  summary.duration = plan.duration;
  summary.jobs = plan.jobs;
  summary.hook_delay_min = plan.delay_min;
  summary.hook_delay_max = plan.delay_max;
  summary.file_trace = std::string(file_trace);
  summary.perturbations = plan.perturbations;
  if (plan.hunt) summary.hunt = HuntMap{plan.hunt->seed, plan.hunt->bins, {}};
  return summary;
}

FileTraceChoice trace_off() { return {.asked_off = true, .support = {}, .asked_ptrace = false, .ptrace = {}}; }
FileTraceChoice trace_on() {
  return {.asked_off = false, .support = {FileTraceLack::none, ""}, .asked_ptrace = false, .ptrace = {}};
}

/// A stress's whole console, from its header to its result line, as the
/// console reporter prints it: each result in turn (counted into the
/// summary too), a reproduction's rounds, and the end with the text stress
/// mode gives it.
struct ConsoleRun {
  const StressPlan& plan;
  FileTraceChoice trace;
  std::vector<RaceResult> results;
  StressSummary summary;
  StressOutcome outcome;
  /// After the stress's own results: a reproduction's start, its results and rounds.
  std::optional<Reproduction> reproduction;
  std::vector<RaceResult> reproduction_results;
};

std::string console_of(ConsoleRun& run) {
  const std::chrono::system_clock::time_point started{};
  for (const RaceResult& result : run.results) add_result(run.summary, result);
  run.summary.reproduction = run.reproduction;
  std::unique_ptr<Reporter> console = make_console_reporter(false);
  CaptureStdout();
  console->on_start(StressStart{run.plan, started, planned_runs(run.plan), kOwnership, run.trace});
  for (const RaceResult& result : run.results) console->on_result(result);
  if (run.reproduction) {
    console->on_reproduction_start(run.reproduction->start, run.reproduction->budget);
    for (const RaceResult& result : run.reproduction_results) console->on_result(result);
    for (std::size_t index = 0; index < run.reproduction->rounds.size(); ++index)
      console->on_round(index, run.reproduction->rounds[index]);
  }
  // As stress mode closes a stress.
  std::string text = summary_text(run.summary) + hunt_end_text(run.summary, run.outcome);
  console->on_finish(StressEnd{run.plan, started, run.summary, run.outcome, false, std::move(text), {}});
  return GetCapturedStdout();
}

/// 40 runs over 0..20 ms on 4 jobs: the hook check wins up to 4 ms, the
/// listener from 6 ms, where they meet and run 25 delivers twice. Run 31's
/// listener published no info.json.
struct FailingStress {
  StressPlan plan;
  ConsoleRun run{plan, trace_off(), {}, {}, {}, {}, {}};

  FailingStress() {
    plan.tool = kTool;
    plan.runs = 40;
    plan.jobs = 4;
    plan.delay_min = 0ms;
    plan.delay_max = 20ms;
    run.summary = summary_of(plan, "off");
    for (std::uint64_t n = 0; n < 40; ++n) {
      const microseconds delay = hook_delay_for_run(n, plan.delay_min, plan.delay_max);
      RaceClass verdict = delay <= 4ms ? RaceClass::hook : RaceClass::stream;
      if (n == 25) verdict = RaceClass::duplicated;
      if (n == 31) verdict = RaceClass::error;
      run.results.push_back(run_of(n, verdict, delay));
    }
    run.summary.total_seconds = 7.35;
    run.outcome.failed = 2;
    run.outcome.seconds = 7.35;
  }
};

TEST(ApprovedOutput, AFailingStressesConsole) {
  FailingStress stress;
  EXPECT_TRUE(matches_approved(approved_folder(), "stress-failing", console_of(stress.run)));
}

// The file --summary-json writes, through its reporter, for that stress.
TEST(ApprovedOutput, TheSummaryFilesLayout) {
  FailingStress stress;
  for (const RaceResult& result : stress.run.results) add_result(stress.run.summary, result);
  PrivateDir dir;
  const std::filesystem::path path = dir.path() / "summary.json";
  std::unique_ptr<Reporter> reporter = make_summary_json_reporter(inspect_report_target(path));
  reporter->on_finish(StressEnd{stress.plan, {}, stress.run.summary, stress.run.outcome, false, "", {}});
  const std::string file = read_whole_file(path);
  EXPECT_TRUE(matches_approved(approved_folder(), "summary-json", file));
  // What the documented layout holds reads back whole.
  EXPECT_EQ(summary_from_text(file), stress.run.summary);
}

// A --duration stress whose two paths each won: its header says the
// duration as it was given.
TEST(ApprovedOutput, APassingStressesConsole) {
  StressPlan plan;
  plan.tool = kTool;
  plan.duration = 20s;
  plan.jobs = 8;
  plan.delay_min = 0ms;
  plan.delay_max = 20ms;
  plan.file_recorder = FileRecorder::fanotify;
  ConsoleRun run{plan, trace_on(), {}, summary_of(plan, "fanotify"), {}, {}, {}};
  for (std::uint64_t n = 0; n < 231; ++n) {
    const microseconds delay = hook_delay_for_run(n, plan.delay_min, plan.delay_max);
    run.results.push_back(run_of(n, delay <= 4ms ? RaceClass::hook : RaceClass::stream, delay));
  }
  run.summary.total_seconds = 20.41;
  run.outcome.seconds = 20.41;
  EXPECT_TRUE(matches_approved(approved_folder(), "stress-passing", console_of(run)));
}

// The default 50 ms, long past the listener's pulse: the listener always
// won, and a pass says little.
TEST(ApprovedOutput, AStressThatNeverExercisedTheRace) {
  StressPlan plan;
  plan.tool = kTool;
  plan.runs = 1000;
  plan.jobs = 16;
  ConsoleRun run{plan, trace_off(), {}, summary_of(plan, "off"), {}, {}, {}};
  for (std::uint64_t n = 0; n < 1000; ++n) run.results.push_back(run_of(n, RaceClass::stream, 50ms));
  run.summary.total_seconds = 46.02;
  run.outcome.seconds = 46.02;
  EXPECT_TRUE(matches_approved(approved_folder(), "stress-unexercised", console_of(run)));
}

/// The duplicate a hunt met: the listener lowered, the hook check 1.217 ms
/// after the send's exit, both paths reading the message before either
/// marked it.
constexpr std::uint64_t kHuntedRun = 168;
RaceResult hunted_duplicate() {
  return run_of(kHuntedRun, RaceClass::duplicated, 1217us, Perturbation::listener, sample_duplicate_trace());
}

// One failed run's block, as the stress's console shows it among its first failures.
TEST(ApprovedOutput, AFailureBlock) {
  EXPECT_TRUE(matches_approved(approved_folder(), "failure-block",
                               visible_text(run_report(hunted_duplicate(), "stream_hook_race"))));
}

/// A reproduction round at `cell`: its violations and runs, and each half's.
ReproductionRound round_at(ReproductionCell cell, ViolationCount count, ViolationCount lower, ViolationCount upper,
                           double seconds, bool measuring = false) {
  ReproductionRound round;
  round.cell = cell;
  round.count = count;
  round.lower_half = lower;
  round.upper_half = upper;
  round.seconds = seconds;
  round.measuring = measuring;
  return round;
}

// A bare hunt over every perturbation: its map, where it met a duplicate,
// the races it kept in flight, and the reproduction that narrows the
// duplicate's bin to a command, whose halves share the middle delay.
TEST(ApprovedOutput, AHuntsSummaryAndReproduction) {
  StressPlan plan;
  plan.tool = kTool;
  plan.jobs = 32;
  plan.jobs_automatic = true;
  plan.delay_min = 0ms;
  plan.delay_max = kHuntDelayMax;
  plan.perturbations = {Perturbation::none, Perturbation::listener, Perturbation::hook};
  plan.hunt = HuntPlan{.seed = 42, .bins = kHuntBins, .stop_at_violation = true, .give_up_after = kHuntGiveUpAfter};
  plan.file_recorder = FileRecorder::fanotify;
  ConsoleRun run{plan, trace_on(), {}, summary_of(plan, "fanotify"), {}, {}, {}};
  // Each perturbation in turn; the bandit spends most runs in the two
  // bins below the pulse, where both paths deliver first, and a tenth
  // goes round every bin.
  std::uint64_t n = 0;
  for (std::size_t bin = 0; bin < kHuntBins; ++bin) {
    const std::uint64_t runs = bin < 2 ? 60 : 6;
    for (std::uint64_t i = 0; i < runs; ++i, ++n) {
      const Perturbation perturbation = plan.perturbations[n % 3];
      const microseconds delay = microseconds(2000 * bin + 200 * (i % 10));
      const RaceClass verdict = bin == 0 && i / 3 % 3 != 0 ? RaceClass::hook : RaceClass::stream;
      run.results.push_back(run_of(n, verdict, delay, perturbation));
    }
  }
  ASSERT_EQ(n, kHuntedRun);
  run.results.push_back(hunted_duplicate());
  run.summary.kept = KeptInFlight{24, {GovernorLimit::late, 32, 1.9, 200}};
  run.summary.total_seconds = 41.7;
  run.outcome = {.failed = 1,
                 .stopped_early = false,
                 .seconds = 41.7,
                 .found_violation = true,
                 .gave_up = false,
                 .concurrency = 24,
                 .baseline_lateness_ms = 0.08,
                 .lateness_ms = 0.31,
                 .governor_finding = run.summary.kept->because};

  const ReproductionCell start{0us, 2000us, Perturbation::listener, 24};
  const ReproductionCell lower{0us, 1000us, Perturbation::listener, 24};
  const ReproductionCell upper{500us, 1000us, Perturbation::listener, 24};
  const ReproductionCell top{750us, 1000us, Perturbation::listener, 24};
  Reproduction reproduction;
  reproduction.start = start;
  reproduction.budget = 30s;
  reproduction.rounds = {
      round_at(start, {3, 180}, {2, 100}, {1, 96}, 4.5),           round_at(lower, {7, 192}, {3, 107}, {4, 102}, 4.4),
      round_at(upper, {7, 191}, {4, 106}, {5, 102}, 4.5),          round_at(top, {1, 96}, {0, 54}, {1, 51}, 2.3),
      round_at(upper, {18, 666}, {8, 366}, {11, 361}, 15.0, true),
  };
  reproduction.reproducer = final_reproducer(reproduction.rounds);
  reproduction.seconds = 30.7;
  run.reproduction = reproduction;
  EXPECT_TRUE(matches_approved(approved_folder(), "hunt-summary", console_of(run)));
}

// The single run's report of a duplicate, as the runner prints it. The
// runner times its case: the two times are the only part replaced.
const RaceResult kSingleDuplicate =
    run_of(0, RaceClass::duplicated, 50ms, Perturbation::none, sample_duplicate_trace());

void single_duplicate_case() {
  // As the program's one case turns its result into a failure.
  const RaceResult& result = kSingleDuplicate;
  throw CaseFailure{result.message, result.compared, result.where, why_text(result)};
}

TEST(ApprovedOutput, TheSingleRunsFailureReport) {
  const TestCase cases[] = {{.name = kRaceCaseName,
                             .ignored = false,
                             .ignore_reason = {},
                             .should_fail = false,
                             .kind = "integration test",
                             .site = {.file = "src/cli/stream_hook_race.cc", .line = 67, .column = 6},
                             .entry = single_duplicate_case}};
  CaptureStdout();
  EXPECT_EQ(run_cases(cases, {}), kExitFailed);
  const std::string out = racing_line(kProgramVersion, kTool) + GetCapturedStdout();
  const std::string timed = std::regex_replace(out, std::regex(R"(\d+\.\d\d s\))"), "0.71 s)");
  EXPECT_TRUE(
      matches_approved(approved_folder(), "single-run-failure",
                       std::regex_replace(timed, std::regex(R"(finished in \d+\.\d\d s)"), "finished in 0.71 s")));
}

// The check itself, whether or not the suite approves: a difference fails
// with a diff of the lines that changed and the command that approves it;
// approving writes the output.
TEST(ApprovedFiles, ADifferenceFailsWithItsDiffAndTheCommand) {
  PrivateDir dir;
  std::string approved;
  for (int line = 1; line <= 12; ++line) approved += fmt::format("line {}\n", line);
  ASSERT_TRUE(matches_approved(dir.path(), "sample", approved, true));
  EXPECT_TRUE(matches_approved(dir.path(), "sample", approved, false));
  std::string changed = approved;
  changed.replace(changed.find("line 6\n"), 7, "line six\n");
  const testing::AssertionResult result = matches_approved(dir.path(), "sample", changed, false);
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message())
                .find("--- tests/approved/sample.txt\n+++ output\n@@ -3,7 +3,7 @@\n line 3\n line 4\n line 5\n"
                      "-line 6\n+line six\n line 7\n line 8\n line 9\n"),
            std::string::npos)
      << result.message();
  EXPECT_NE(std::string(result.message()).find("  scripts/approve.sh\n"), std::string::npos) << result.message();
  EXPECT_FALSE(matches_approved(dir.path(), "missing", approved, false));
}

TEST(ApprovedFiles, TheDiffShowsEachHunkAndALostLineEnd) {
  EXPECT_EQ(unified_diff("a\nb\n", "a\nb\n", "x", "y"), "");
  EXPECT_EQ(unified_diff("a\nb\n", "a\nb", "x", "y"), "--- x\n+++ y\n@@ -1,2 +1,3 @@\n a\n b\n+\\ no line end\n");
  std::string before, after;
  for (int line = 1; line <= 20; ++line) {
    before += fmt::format("{}\n", line);
    after += line == 2 ? "two\n" : line == 18 ? "" : fmt::format("{}\n", line);
  }
  EXPECT_EQ(
      unified_diff(before, after, "x", "y"),
      "--- x\n+++ y\n@@ -1,5 +1,5 @@\n 1\n-2\n+two\n 3\n 4\n 5\n@@ -15,6 +15,5 @@\n 15\n 16\n 17\n-18\n 19\n 20\n");
}

}  // namespace
