// The hunt's governor over sequences of what runs experience: tool runs
// slowing, deliveries moving before the send's exit, errors that load
// causes, the two paths meeting less often per second, and recovery.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stress/punctuality.h"

namespace {

/// A batch of runs, as many as the governor judges its limit by, alike
/// but for their outcome.
struct Batch {
  double tool_ms = 1.0;
  std::optional<double> lead_ms = -3.0;  ///< Where the listener delivered: its lead on the send's exit.
  bool contested = true;                 ///< Each path wins every other run; else the listener wins them all.
  std::size_t errors = 0;                ///< Runs of the batch that end in an error load can cause.
  double seconds = 1.0;                  ///< How long the batch takes.
  /// The listener's start, to its info.json, in one run of the batch; the others' is 20 ms.
  double slowest_start_ms = 20.0;
};

struct SignalCase {
  const char* name;
  unsigned most;
  std::vector<Batch> batches;
  unsigned expected_limit;
  unsigned expected_best;
  GovernorLimit expected_finding = GovernorLimit::none;
  unsigned expected_found_at = 0;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class GovernorSignals : public testing::TestWithParam<SignalCase> {};

TEST_P(GovernorSignals, KeepAsManyInFlightAsTheRaceHoldsAt) {
  const SignalCase& c = GetParam();
  PunctualityGovernor governor = make_punctuality_governor(c.most, 1.0);
  double now = 0;
  start_governing(governor, now);
  for (const Batch& batch : c.batches) {
    const std::uint64_t epoch = governor.epoch;
    const std::size_t runs = std::max<std::size_t>(kPunctualitySamples, governor.limit);
    for (std::size_t i = 0; i < runs; ++i) {
      RunSignals run;
      run.lateness_ms = 0.1;
      run.tool_run_ms = batch.tool_ms;
      run.listener_start_ms = i == 0 ? batch.slowest_start_ms : 20.0;
      run.outcome = batch.contested && i % 2 == 1 ? HuntSignal::hook_won : HuntSignal::stream_won;
      if (run.outcome == HuntSignal::stream_won) run.delivery_lead_ms = batch.lead_ms;
      if (i < batch.errors) {
        run = RunSignals{};
        run.load_error = true;
      }
      run.finished_s = now + batch.seconds * static_cast<double>(i + 1) / static_cast<double>(runs);
      observe_run(governor, epoch, run);
    }
    now += batch.seconds;
  }
  EXPECT_EQ(governor.limit, c.expected_limit);
  EXPECT_EQ(governor.best_on_time, c.expected_best);
  EXPECT_EQ(governor.finding.limit, c.expected_finding) << governor_limit_name(governor.finding.limit);
  if (c.expected_finding != GovernorLimit::none) {
    EXPECT_EQ(governor.finding.at, c.expected_found_at);
  }
}

constexpr Batch kSteady{};

Batch tool(double ms) { return Batch{ms}; }
Batch lead(double ms) { return Batch{1.0, ms}; }
Batch errors(std::size_t count) { return Batch{1.0, -3.0, true, count}; }
Batch uncontested() { return Batch{1.0, -3.0, false}; }
Batch slowest_start(double ms) { return Batch{1.0, -3.0, true, 0, 1.0, ms}; }

INSTANTIATE_TEST_SUITE_P(
    Governor, GovernorSignals,
    testing::Values(
        SignalCase{"all_hold", 16, {kSteady, kSteady, kSteady, kSteady, kSteady, kSteady}, 16, 16},
        // 1 ms with one in flight; 5 ms at 4 is more than 4 times that: back to 2.
        SignalCase{"tool_runs_slow_down", 32, {kSteady, kSteady, tool(5.0)}, 2, 2, GovernorLimit::slow_tool, 4},
        // Four times 0.2 ms is still within 2 ms of it: a ratio of tiny times says nothing.
        SignalCase{"tiny_tool_runs_may_grow", 8, {tool(0.2), tool(0.3), tool(0.8), tool(0.8)}, 8, 8},
        // The listener prints the message 5 ms before the send's exit is seen, where it was 3 ms after.
        SignalCase{"delivery_moves_before_the_send_exit",
                   32,
                   {kSteady, kSteady, kSteady, lead(5.0)},
                   4,
                   4,
                   GovernorLimit::early_delivery,
                   8},
        // Alone the listener delivered 12 ms after the send's exit, at one
        // phase of its pulse; at 4 and 8 the phase spreads, up to the exit.
        SignalCase{"delivery_spreads_over_the_pulse", 8, {lead(-12.0), lead(-12.0), lead(-1.0), lead(-0.5)}, 8, 8},
        // At 4 a window holds three deliveries: too few to say where they fall.
        SignalCase{"too_few_deliveries_to_judge", 8, {kSteady, kSteady, lead(5.0)}, 8, 4},
        SignalCase{"delivery_moves_within_the_slack", 8, {kSteady, lead(-2.0), lead(-1.5), lead(-1.2)}, 8, 8},
        SignalCase{"an_error_load_causes", 32, {kSteady, kSteady, errors(1)}, 2, 2, GovernorLimit::load_errors, 4},
        // One listener of the window at 4 took 450 ms of the race's 500 ms to
        // start: the next may miss it, before any run has.
        SignalCase{"a_listener_nearly_misses_its_pause",
                   32,
                   {kSteady, kSteady, slowest_start(450.0)},
                   2,
                   2,
                   GovernorLimit::slow_start,
                   4},
        // Starts of 100 ms at 8 are slow but inside the pause: nothing holds
        // it, but it climbs only as far as a start growing with the square
        // of the races in flight stays below 0.3 of the pause (9); at 9
        // they take 140 ms, which leaves no room for more.
        SignalCase{"a_slow_start_inside_the_pause",
                   32,
                   {kSteady, kSteady, kSteady, slowest_start(100.0), slowest_start(140.0), slowest_start(140.0)},
                   9,
                   9},
        // Starts quick again at 9: the climb doubles again.
        SignalCase{"starts_quick_again",
                   32,
                   {kSteady, kSteady, kSteady, slowest_start(100.0), slowest_start(140.0), kSteady},
                   18,
                   9},
        // A tool whose listener takes that long even raced alone: load is not
        // why, and nothing holds it; it climbs with care, one at a time.
        SignalCase{"as_slow_to_start_alone",
                   8,
                   {slowest_start(450.0), slowest_start(450.0), slowest_start(450.0), slowest_start(450.0)},
                   5,
                   4},
        // A tool that errors as often with one in flight: load is not why.
        SignalCase{"errors_as_often_alone", 8, {errors(1), errors(1), errors(1), errors(1)}, 8, 8},
        // Both paths win at 32; at 64 the listener wins every run: the paths no longer meet.
        SignalCase{"the_paths_stop_meeting",
                   64,
                   {kSteady, kSteady, kSteady, kSteady, kSteady, kSteady, uncontested()},
                   32,
                   32,
                   GovernorLimit::fewer_meetings,
                   64},
        // Too few runs (5 at 4) to judge how often they meet.
        SignalCase{"too_few_runs_to_judge_meetings", 8, {kSteady, kSteady, uncontested(), uncontested()}, 8, 8},
        // One window's tool runs slow at 4: back to 2, then 3 holds; after
        // kWindowsBeforeRetry windows on time at 3, 4 is tried again, holds,
        // and the climb goes on, by a quarter now the edge has been seen.
        SignalCase{"tries_again_a_limit_found_too_many_once",
                   32,
                   {kSteady, kSteady, tool(5.0), kSteady, kSteady, kSteady, kSteady, kSteady},
                   5,
                   4,
                   GovernorLimit::slow_tool,
                   4},
        // Too many again when tried again: back to 3, which now must hold
        // twice as long before 4 is tried a third time.
        SignalCase{"waits_longer_for_a_limit_too_many_twice",
                   32,
                   {kSteady, kSteady, tool(5.0), kSteady, kSteady, kSteady, kSteady, tool(5.0), kSteady, kSteady,
                    kSteady, kSteady, kSteady},
                   3,
                   3,
                   GovernorLimit::slow_tool,
                   4},
        // Slow at 8, back to 4; it holds at 4 and at 6, and 7 is tried.
        SignalCase{"recovers_after_a_slowdown",
                   32,
                   {kSteady, kSteady, kSteady, tool(9.0), kSteady, kSteady},
                   7,
                   6,
                   GovernorLimit::slow_tool,
                   8}));

/// A run on time, quick to start, each path winning every other one; it
/// ended at `finished_s` after `run_s` of its own.
RunSignals steady_run(std::size_t i, double finished_s, double run_s = 0.55) {
  RunSignals run;
  run.lateness_ms = 0.1;
  run.tool_run_ms = 1.0;
  run.listener_start_ms = 20.0;
  run.outcome = i % 2 == 1 ? HuntSignal::hook_won : HuntSignal::stream_won;
  if (run.outcome == HuntSignal::stream_won) run.delivery_lead_ms = -3.0;
  run.finished_s = finished_s;
  run.run_s = run_s;
  return run;
}

/// A governor fed steady windows, one a second, until it is at `limit`.
struct Fed {
  PunctualityGovernor governor;
  double now = 0;

  Fed(unsigned most, unsigned limit) : governor(make_punctuality_governor(most, 1.0)) {
    start_governing(governor, now);
    while (governor.limit < limit) window();
  }
  /// A whole window of steady runs; `run_s` each, ending over `seconds`.
  void window(double seconds = 1.0, double run_s = 0.55) {
    const std::uint64_t epoch = governor.epoch;
    const std::size_t runs = std::max<std::size_t>(kPunctualitySamples, governor.limit);
    for (std::size_t i = 0; i < runs; ++i)
      observe_run(governor, epoch, steady_run(i, now + seconds * static_cast<double>(i + 1) / runs, run_s));
    now += seconds;
  }
  void observe(const RunSignals& run) { observe_run(governor, governor.epoch, run); }
};

// An error that load causes, where one race in flight had none, ends the
// window at once: the runs still to come are in flight already, as
// crowded, and would err too. So does a listener that nearly missed its
// pause.
TEST(GovernorSignals, AnErrorOrANearMissBacksOffAtOnceNotAtTheWindowsEnd) {
  struct Case {
    const char* name;
    RunSignals alarm;
    GovernorLimit finding;
  };
  RunSignals error;
  error.load_error = true;
  RunSignals near_miss = steady_run(0, 0);
  near_miss.listener_start_ms = 0.7 * 500;
  for (const Case& c : {Case{"load_error", error, GovernorLimit::load_errors},
                        Case{"near_miss", near_miss, GovernorLimit::slow_start}}) {
    Fed fed(64, 16);
    ASSERT_EQ(fed.governor.limit, 16u) << c.name;
    fed.observe(steady_run(0, fed.now + 0.1));
    RunSignals alarm = c.alarm;
    alarm.finished_s = fed.now + 0.2;
    fed.observe(alarm);
    EXPECT_EQ(fed.governor.limit, 8u) << c.name;
    EXPECT_EQ(fed.governor.too_many, 16u) << c.name;
    EXPECT_EQ(fed.governor.finding.limit, c.finding) << c.name;
    EXPECT_EQ(fed.governor.finding.runs, 2u) << c.name;
  }
  // A slow start inside the limit raises no alarm: the window goes on.
  Fed fed(64, 16);
  RunSignals slow = steady_run(0, fed.now + 0.1);
  slow.listener_start_ms = 0.5 * 500;
  fed.observe(slow);
  EXPECT_EQ(fed.governor.limit, 16u);
  EXPECT_EQ(fed.governor.window.size(), 1u);
}

// A tool that errs with one race in flight too: an error is no alarm, and
// the window is judged whole.
TEST(GovernorSignals, ErrorsOfAToolThatErrsAloneWaitForTheWholeWindow) {
  PunctualityGovernor governor = make_punctuality_governor(16, 1.0);
  RunSignals error;
  error.load_error = true;
  for (std::size_t i = 0; i < kPunctualitySamples; ++i)
    observe_run(governor, governor.epoch, i == 0 ? error : steady_run(i, 0.1 * i));
  ASSERT_EQ(governor.limit, 2u);
  observe_run(governor, governor.epoch, error);
  EXPECT_EQ(governor.limit, 2u);
  EXPECT_EQ(governor.window.size(), 1u);
}

// Where runs erred or a start nearly missed its pause, the limit that did
// is tried again only once the starts leave room for it, and after
// kStartRetryFactor times as many windows as another finding waits.
TEST(GovernorSignals, ALimitWhereStartsNearlyMissedIsTriedAgainOnlyOnceTheyLeaveRoom) {
  Fed fed(64, 16);
  RunSignals near_miss = steady_run(0, fed.now + 0.1);
  near_miss.listener_start_ms = 350;
  fed.observe(near_miss);
  ASSERT_EQ(fed.governor.limit, 8u);
  // At 8 the starts take 200 ms: 16 would take them past half the pause.
  auto slow_window = [&] {
    const std::uint64_t epoch = fed.governor.epoch;
    const std::size_t runs = std::max<std::size_t>(kPunctualitySamples, fed.governor.limit);
    for (std::size_t i = 0; i < runs; ++i) {
      RunSignals run = steady_run(i, fed.now + static_cast<double>(i + 1) / runs);
      if (i == 0) run.listener_start_ms = 200;
      observe_run(fed.governor, epoch, run);
    }
    fed.now += 1;
  };
  for (int i = 0; i < 40; ++i) slow_window();
  EXPECT_EQ(fed.governor.limit, 8u);
  EXPECT_EQ(fed.governor.too_many, 16u);
  // Quick again: 8 climbs halfway to 16, settles at 14 (within an eighth of
  // 16) and tries 16 after kStartRetryFactor * kWindowsBeforeRetry windows.
  fed.window();
  EXPECT_EQ(fed.governor.limit, 12u);
  fed.window();
  EXPECT_EQ(fed.governor.limit, 14u);
  for (unsigned i = 1; i < kStartRetryFactor * kWindowsBeforeRetry; ++i) {
    fed.window();
    ASSERT_EQ(fed.governor.limit, 14u) << i;
  }
  fed.window();
  EXPECT_EQ(fed.governor.limit, 16u);
  EXPECT_TRUE(fed.governor.retrying);
}

// The objective counts a window's runs as if the limit had been full all
// along (their mean time over the limit, per run): a limit just lowered
// first waits for the higher one's runs to end, and its first window's
// runs end late through no fault of its own.
TEST(GovernorSignals, AWindowThatWaitedForTheLastLimitsRunsIsNotFoundToMeetLess) {
  Fed fed(64, 32);
  for (int i = 0; i < 4; ++i) fed.window();
  ASSERT_EQ(fed.governor.limit, 64u);
  ASSERT_GT(fed.governor.best_meetings_per_second, 0);
  // Its runs as quick and as often met as before, ending over four times as long.
  fed.window(4.0);
  EXPECT_EQ(fed.governor.finding.limit, GovernorLimit::none);
  EXPECT_EQ(fed.governor.best_on_time, 64u);
  // Runs that take four times as long do meet less often per second.
  fed.window(4.0, 4 * 0.55);
  EXPECT_EQ(fed.governor.finding.limit, GovernorLimit::fewer_meetings);
  EXPECT_EQ(fed.governor.limit, 48u);
}

// The most a climb settles below a limit found too many: within an eighth
// of it, not one race short of it.
TEST(GovernorSignals, SettlesWithinAnEighthOfTheLimitFoundTooMany) {
  Fed fed(128, 64);
  RunSignals slow = steady_run(0, 0);
  const std::uint64_t epoch = fed.governor.epoch;
  for (std::size_t i = 0; i < 64; ++i) {
    slow = steady_run(i, fed.now + (i + 1) / 64.0);
    slow.tool_run_ms = 9.0;
    observe_run(fed.governor, epoch, slow);
  }
  fed.now += 1;
  ASSERT_EQ(fed.governor.limit, 32u);
  fed.window();
  EXPECT_EQ(fed.governor.limit, 48u);
  fed.window();
  EXPECT_EQ(fed.governor.limit, 56u);
  fed.window();
  EXPECT_EQ(fed.governor.limit, 56u);
  EXPECT_EQ(fed.governor.best_on_time, 56u);
}

// Runs let in by a raised limit start no closer than a typical run's time
// over the limit: as often as a full limit's runs end, never sooner. Before
// any window has been judged, nothing holds them apart.
TEST(GovernorSignals, RunsStartATypicalRunOverTheLimitApart) {
  PunctualityGovernor governor = make_punctuality_governor(64, 1.0);
  EXPECT_DOUBLE_EQ(start_gap_ms(governor), 0.0);
  for (std::size_t i = 0; i < kPunctualitySamples; ++i)
    observe_run(governor, governor.epoch, steady_run(i, 0.6 * (i + 1), i == 4 ? 9.0 : 0.6));
  ASSERT_EQ(governor.limit, 2u);
  EXPECT_DOUBLE_EQ(start_gap_ms(governor), 300.0);
  // Runs that end at once (a tool that errs at its start) are not held apart.
  for (std::size_t i = 0; i < kPunctualitySamples; ++i)
    observe_run(governor, governor.epoch, steady_run(i, 4 + 0.01 * i, 0.01));
  ASSERT_EQ(governor.limit, 4u);
  EXPECT_DOUBLE_EQ(start_gap_ms(governor), 2.5);
}

// A plain lateness, as the hunt observed before it watched the tool, still
// governs alone.
TEST(GovernorSignals, LatenessAloneStillGoverns) {
  PunctualityGovernor governor = make_punctuality_governor(8, 1.0);
  for (std::size_t i = 0; i < kPunctualitySamples; ++i) observe_lateness(governor, 0, 0.2);
  ASSERT_EQ(governor.limit, 2u);
  for (std::size_t i = 0; i < kPunctualitySamples; ++i) observe_lateness(governor, governor.epoch, 5.0);
  EXPECT_EQ(governor.limit, 1u);
  EXPECT_EQ(governor.finding.limit, GovernorLimit::late);
  EXPECT_DOUBLE_EQ(governor.finding.measure, 5.0);
}

}  // namespace
