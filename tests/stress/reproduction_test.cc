// Narrowing a violation down to a command, as values: where a reproduction
// starts, which half it races next, which cell its command races and how
// many runs that command needs; and which baseline a summary offers.
#include "model/reproduction.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/baseline.h"
#include "report/summary_json.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

const ReproductionCell kCell{2ms, 4ms, Perturbation::listener, 32};

ReproductionRound round_of(ReproductionCell cell, ViolationCount lower, ViolationCount upper) {
  ReproductionRound round;
  round.cell = cell;
  round.lower_half = lower;
  round.upper_half = upper;
  // The middle delay is in both halves; here as if no run had it.
  round.count = {lower.violations + upper.violations, lower.runs + upper.runs};
  round.seconds = 3;
  return round;
}

struct NarrowCase {
  const char* name;
  ReproductionCell cell;
  ViolationCount lower, upper;
  std::optional<std::pair<microseconds, microseconds>> next;
};

TEST(Reproduction, NarrowsToTheHalfWhereTheViolationsFell) {
  for (const NarrowCase& c : std::vector<NarrowCase>{
           {"concentrated_above", kCell, {1, 60}, {9, 60}, {{3ms, 4ms}}},
           {"concentrated_below", kCell, {9, 60}, {1, 60}, {{2ms, 3ms}}},
           // The rate decides, not the count: 4 of 20 beats 5 of 60.
           {"higher_rate_fewer_runs", kCell, {5, 60}, {4, 20}, {{3ms, 4ms}}},
           {"equal_rates_more_violations", kCell, {2, 20}, {4, 40}, {{3ms, 4ms}}},
           {"a_tie_keeps_the_lower_half", kCell, {3, 30}, {3, 30}, {{2ms, 3ms}}},
           {"no_violation_is_not_narrowed", kCell, {0, 60}, {0, 60}, std::nullopt},
           // Runs take the eleven delays in turn: ten runs never reached the upper half.
           {"too_few_runs_above", kCell, {4, 40}, {1, 10}, std::nullopt},
           {"odd_microseconds_split_whole",
            {1001us, 1100us, Perturbation::none, 4},
            {1, 20},
            {5, 20},
            {{1050us, 1100us}}},
           {"narrowest_still_split", {0us, 20us, Perturbation::none, 4}, {5, 20}, {1, 20}, {{0us, 10us}}},
           {"narrower_is_measured_only", {0us, 19us, Perturbation::none, 4}, {5, 20}, {1, 20}, std::nullopt},
           {"one_delay_is_measured_only", {5ms, 5ms, Perturbation::none, 4}, {5, 20}, {5, 20}, std::nullopt},
       }) {
    const std::optional<ReproductionCell> next = narrowed_cell(round_of(c.cell, c.lower, c.upper));
    ASSERT_EQ(next.has_value(), c.next.has_value()) << c.name;
    if (!next) continue;
    EXPECT_EQ(next->delay_min, c.next->first) << c.name;
    EXPECT_EQ(next->delay_max, c.next->second) << c.name;
    EXPECT_EQ(next->perturbation, c.cell.perturbation) << c.name;
    EXPECT_EQ(next->jobs, c.cell.jobs) << c.name;
  }
}

StressSummary hunt_summary() {
  StressSummary summary;
  summary.hook_delay_min = 0us;
  summary.hook_delay_max = 20ms;
  summary.hunt = HuntMap{1, 10, {}};
  auto add = [&](Perturbation perturbation, std::size_t bin, RaceClass race_class, std::uint64_t count) {
    summary.hunt->cells[{perturbation, bin}][race_class] += count;
    summary.counts[race_class] += count;
  };
  add(Perturbation::none, 1, RaceClass::stream, 40);
  add(Perturbation::none, 1, RaceClass::duplicated, 2);
  add(Perturbation::listener, 0, RaceClass::stream, 10);
  add(Perturbation::listener, 0, RaceClass::duplicated, 3);
  add(Perturbation::hook, 4, RaceClass::lost, 1);
  add(Perturbation::hook, 4, RaceClass::error, 9);
  return summary;
}

TEST(Reproduction, StartsAtTheHuntsCellWithTheMostViolations) {
  const std::optional<ReproductionCell> start = violating_cell(hunt_summary(), {}, 16);
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, (ReproductionCell{0us, 2ms, Perturbation::listener, 16}));

  // Equal counts: the higher rate wins (3 of 12 completed against 3 of 13).
  StressSummary summary = hunt_summary();
  summary.hunt->cells[{Perturbation::hook, 4}][RaceClass::lost] = 3;
  summary.counts[RaceClass::lost] = 3;
  EXPECT_EQ(violating_cell(summary, {}, 16), (ReproductionCell{8ms, 10ms, Perturbation::hook, 16}));

  StressSummary clean;
  clean.hunt = HuntMap{1, 10, {{{Perturbation::none, 2}, {}}}};
  clean.hunt->cells.begin()->second[RaceClass::stream] = 50;
  EXPECT_FALSE(violating_cell(clean, {}, 16));
}

// A hunt's governor may keep fewer races in flight than -j allows: its
// reproduction races at that number, where the rate was measured.
TEST(Reproduction, RacesAtTheConcurrencyTheStressKept) {
  StressPlan hunt;
  hunt.jobs = 32;
  hunt.hunt = HuntPlan{};
  StressOutcome kept;
  kept.concurrency = 6;
  EXPECT_EQ(reproduction_jobs(hunt, kept), 6u);
  // No governor's figure at all: the ceiling.
  EXPECT_EQ(reproduction_jobs(hunt, StressOutcome{}), 32u);
  // A plain stress keeps -j in flight.
  StressPlan plain;
  plain.jobs = 8;
  EXPECT_EQ(reproduction_jobs(plain, kept), 8u);
}

TEST(Reproduction, StartsAPlainStressAtItsRangeAndItsWorstPerturbation) {
  StressSummary summary;
  summary.hook_delay_min = 0us;
  summary.hook_delay_max = 100ms;
  const std::optional<ReproductionCell> start = violating_cell(
      summary, {{Perturbation::none, {1, 50}}, {Perturbation::hook, {4, 50}}, {Perturbation::listener, {0, 50}}}, 8);
  EXPECT_EQ(start, (ReproductionCell{0us, 100ms, Perturbation::hook, 8}));
  EXPECT_FALSE(violating_cell(summary, {{Perturbation::none, {0, 50}}}, 8));
  // Jobs of zero would race nothing.
  EXPECT_EQ(violating_cell(summary, {{Perturbation::none, {1, 1}}}, 0)->jobs, 1u);
}

TEST(Reproduction, ChoosesTheCellWithTheHighestLowerBoundAndPoolsItsRounds) {
  const ReproductionCell narrow{3ms, 3500us, Perturbation::listener, 32};
  const std::vector<ReproductionRound> rounds{
      round_of(kCell, {6, 60}, {6, 60}),   // 12 of 120
      round_of(narrow, {5, 30}, {5, 30}),  // 10 of 60
      round_of(narrow, {6, 30}, {5, 30}),  // 11 of 60: 21 of 120 pooled
  };
  const std::optional<Reproducer> chosen = choose_reproducer(rounds);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->cell, narrow);
  EXPECT_EQ(chosen->measured, (ViolationCount{21, 120}));
  EXPECT_EQ(chosen->interval, clopper_pearson(21, 120));
  // Sized on the lower bound: the fewest runs that fail with 99% there.
  const double p = chosen->interval.lower;
  EXPECT_GE(chance_of_a_failure(p, chosen->runs), kReproduceChance);
  EXPECT_LT(chance_of_a_failure(p, chosen->runs - 1), kReproduceChance);
  EXPECT_DOUBLE_EQ(chosen->chance, chance_of_a_failure(p, chosen->runs));
  // Two rounds of 3 s for 120 runs: 20 runs a second.
  EXPECT_NEAR(chosen->seconds, static_cast<double>(chosen->runs) / 20, 1e-9);
  ASSERT_TRUE(chosen->fix_runs);
  EXPECT_LT(fix_p_value({0, *chosen->fix_runs}, chosen->measured), kFixSignificance);

  EXPECT_FALSE(choose_reproducer({round_of(kCell, {0, 60}, {0, 60})}));
  EXPECT_FALSE(choose_reproducer({}));
}

// A fixed tool's runs end in an error as often as the reproduction's did:
// the after-a-fix command starts more, so that enough of them complete.
TEST(Reproduction, AfterAFixLeavesRoomForTheErrorsItsRoundsSaw) {
  ReproductionRound clean = round_of(kCell, {9, 50}, {9, 50});  // 18 of 100
  ReproductionRound erring = clean;
  erring.errors = 25;  // 25 of 125 runs errored
  const std::optional<Reproducer> without = choose_reproducer({clean});
  const std::optional<Reproducer> with = choose_reproducer({erring});
  ASSERT_TRUE(without && without->fix_runs && with && with->fix_runs);
  EXPECT_EQ(without->errors, 0u);
  EXPECT_EQ(with->errors, 25u);
  // The statement's numbers are the completed runs' alone.
  EXPECT_EQ(with->measured, without->measured);
  EXPECT_EQ(with->runs, without->runs);
  const std::uint64_t needed = *runs_to_show_fix(with->measured, kFixSignificance);
  EXPECT_EQ(without->fix_runs, std::max<std::uint64_t>(needed, kCell.jobs));
  // At the error rate's upper bound the runs started still complete enough.
  const double completing = 1 - clopper_pearson(25, 125).upper;
  EXPECT_GE(static_cast<double>(*with->fix_runs) * completing, static_cast<double>(needed));
  EXPECT_LT(static_cast<double>(*with->fix_runs - 1) * completing, static_cast<double>(needed));
  EXPECT_GT(*with->fix_runs, static_cast<std::uint64_t>(std::ceil(needed / 0.8)));

  Reproduction reproduction;
  reproduction.start = kCell;
  reproduction.rounds = {erring};
  reproduction.reproducer = with;
  EXPECT_NE(reproduction_end_text(reproduction)
                .find("\nafter a fix: stream_hook_race " + *after_fix_arguments(*with) +
                      "\nits runs leave room for errors as often as here (25 of 125 runs): a run that ends in an "
                      "error neither passes nor fails the fix\n"),
            std::string::npos)
      << reproduction_end_text(reproduction);
}

TEST(Reproduction, RoomForErrorsGrowsWithTheirShare) {
  EXPECT_EQ(runs_with_room_for_errors(52, 0, 100), 52u);
  EXPECT_EQ(runs_with_room_for_errors(52, 0, 0), 52u);
  // One error in a hundred still leaves room: its rate may be several times that.
  const std::optional<std::uint64_t> one = runs_with_room_for_errors(52, 1, 99);
  ASSERT_TRUE(one);
  EXPECT_GT(*one, 52u);
  const std::optional<std::uint64_t> half = runs_with_room_for_errors(52, 100, 100);
  ASSERT_TRUE(half);
  EXPECT_GT(*half, 104u);
  EXPECT_GT(*half, *one);
  // Nothing completed: no number of runs is expected to.
  EXPECT_FALSE(runs_with_room_for_errors(52, 10, 0));
  EXPECT_FALSE(runs_with_room_for_errors(900'000'000, 50, 50));
}

// The start is raced first: a later cell that only ties with it has not
// shown itself better, and the command stays where the stress found it.
TEST(Reproduction, AmongTiedCellsTheFirstRacedIsChosen) {
  const ReproductionCell lower_half{2ms, 3ms, Perturbation::listener, 32};
  const std::optional<Reproducer> chosen =
      choose_reproducer({round_of(kCell, {6, 60}, {6, 60}), round_of(lower_half, {6, 60}, {6, 60})});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->cell, kCell);
}

// A round's line: its counts, each half's after "up to" the split point,
// and the runs it could not count.
TEST(Reproduction, ARoundsLineGivesEachHalfAndWhatWentUncounted) {
  ReproductionRound round = round_of(kCell, {9, 77}, {3, 70});
  EXPECT_EQ(reproduction_round_text(0, round),
            "  round 1: 2..4 ms, 12 violations in 147 runs (8.17%); up to 3 ms 9 of 77, from there 3 of 70 (3.0 s)\n");
  round.errors = 2;
  round.cut_short = 1;
  round.measuring = true;
  EXPECT_EQ(reproduction_round_text(3, round),
            "  measuring round 4: 2..4 ms, 12 violations in 147 runs (8.17%); up to 3 ms 9 of 77, from there 3 of 70; "
            "2 errors not counted; 1 run cut short, not counted (3.0 s)\n");
  round = round_of({50ms, 50ms, Perturbation::none, 1}, {1, 1}, {0, 0});
  round.errors = 1;
  EXPECT_EQ(reproduction_round_text(1, round),
            "  round 2: 50 ms, 1 violation in 1 runs (100.00%); 1 error not counted (3.0 s)\n");
}

// The cell a reproduction measures was chosen for looking best: its command
// takes its numbers from the fresh measuring round alone.
TEST(Reproduction, TheCommandsNumbersComeFromTheMeasuringRoundAlone) {
  ReproductionRound chosen_for_looking_good = round_of(kCell, {12, 60}, {12, 60});
  ReproductionRound measuring = round_of(kCell, {5, 60}, {4, 60});
  measuring.measuring = true;
  const std::optional<Reproducer> final = final_reproducer({chosen_for_looking_good, measuring});
  ASSERT_TRUE(final);
  EXPECT_EQ(final->measured, (ViolationCount{9, 120}));
  EXPECT_EQ(final->interval, clopper_pearson(9, 120));
  // Without a measuring round (ended early), every round counts.
  EXPECT_EQ(final_reproducer({chosen_for_looking_good})->measured, (ViolationCount{24, 120}));
  measuring.count = {0, 120};
  EXPECT_FALSE(final_reproducer({chosen_for_looking_good, measuring}));
}

// Ctrl-C in a narrowing round leaves no round that measured afresh: no
// command may promise a chance then, though the narrowing saw violations.
TEST(Reproduction, AnInterruptedNarrowingGivesNoCommand) {
  const ReproductionRound narrowing = round_of(kCell, {2, 4}, {0, 4});
  EXPECT_FALSE(final_reproducer({narrowing}, true));
  ReproductionRound measuring = round_of(kCell, {5, 60}, {4, 60});
  measuring.measuring = true;
  // Cut short while measuring: what it measured is still that round's alone.
  EXPECT_EQ(final_reproducer({narrowing, measuring}, true)->measured, (ViolationCount{9, 120}));

  Reproduction reproduction;
  reproduction.start = kCell;
  reproduction.rounds = {narrowing};
  reproduction.interrupted = true;
  reproduction.reproducer = final_reproducer(reproduction.rounds, reproduction.interrupted);
  EXPECT_EQ(reproduction_end_text(reproduction),
            "interrupted before its measuring round: no command can promise the failure (the narrowing saw 2 "
            "violations in 8 runs, in cells chosen for looking best); each failed run's report re-runs its own "
            "settings\n");
}

TEST(Reproduction, ACommandRacesAtLeastOneRunPerRaceInFlight) {
  // Every run violated: two runs would do, but 32 race at once as measured.
  const std::optional<Reproducer> chosen = choose_reproducer({round_of(kCell, {30, 30}, {30, 30})});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->runs, 32u);
  EXPECT_EQ(chosen->fix_runs, 32u);
  EXPECT_TRUE(is_short_enough(*chosen));

  const ReproductionCell alone{2ms, 4ms, Perturbation::none, 1};
  const std::optional<Reproducer> rare = choose_reproducer({round_of(alone, {2, 100}, {1, 100})});
  ASSERT_TRUE(rare);
  EXPECT_GT(rare->runs, kShortCommandRuns);
  EXPECT_FALSE(is_short_enough(*rare));
}

TEST(Reproduction, PrintsCommandsThatTheOptionsAccept) {
  Reproducer r;
  r.cell = {180us, 200us, Perturbation::listener, 32};
  r.measured = {14, 160};
  r.runs = 60;
  r.fix_runs = 840;
  EXPECT_EQ(reproduce_arguments(r), "--hook-delay 0.18..0.2ms --perturb listener -j 32 --runs 60 --fail-fast");
  EXPECT_EQ(after_fix_arguments(r), "--hook-delay 0.18..0.2ms --perturb listener -j 32 --runs 840 --baseline 14/160");
  r.fix_runs.reset();
  EXPECT_FALSE(after_fix_arguments(r));
  r.cell = {50ms, 50ms, Perturbation::none, 1};
  EXPECT_EQ(reproduce_arguments(r), "--hook-delay 50ms --perturb none -j 1 --runs 60 --fail-fast");
}

TEST(Reproduction, ItsEndSaysTheCommandOrWhyThereIsNone) {
  Reproduction reproduction;
  reproduction.start = kCell;
  reproduction.rounds = {round_of(kCell, {0, 40}, {0, 40})};
  EXPECT_EQ(reproduction_end_text(reproduction),
            "the reproduction saw no violation in 80 runs here: no command can promise the failure; each failed "
            "run's report re-runs its own settings\n");

  reproduction.rounds = {round_of(kCell, {9, 50}, {9, 50})};
  reproduction.reproducer = choose_reproducer(reproduction.rounds);
  const std::string text = reproduction_end_text(reproduction);
  const Reproducer& r = *reproduction.reproducer;
  EXPECT_EQ(text.rfind("reproduce: stream_hook_race " + reproduce_arguments(r) + "\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nviolations in 18.00% of runs here (18 of 100, 95% interval "), std::string::npos) << text;
  EXPECT_NE(text.find("): this command fails with 99% probability, in about "), std::string::npos) << text;
  EXPECT_NE(text.find("\nafter a fix: stream_hook_race " + *after_fix_arguments(r) + "\n"), std::string::npos) << text;
}

struct BaselineCase {
  const char* name;
  std::function<StressSummary()> summary;
  BaselineSettings settings;
  std::optional<ViolationCount> expected;
  const char* error;
};

/// The case's summary gives its counts, or is refused with its words.
void expect_baseline(const BaselineCase& c) {
  try {
    const ViolationCount count = baseline_from_summary(c.summary(), c.settings);
    EXPECT_EQ(std::optional(count), c.expected) << c.name;
  } catch (const std::runtime_error& error) {
    EXPECT_FALSE(c.expected) << c.name << ": " << error.what();
    EXPECT_STREQ(error.what(), c.error) << c.name;
  }
}

StressSummary plain_summary() {
  StressSummary summary;
  summary.hook_delay_min = 0us;
  summary.hook_delay_max = 2ms;
  summary.jobs = 32;
  summary.perturbations = {Perturbation::listener};
  summary.counts[RaceClass::stream] = 500;
  summary.counts[RaceClass::duplicated] = 54;
  summary.counts[RaceClass::error] = 3;
  summary.counts[RaceClass::interrupted] = 2;
  return summary;
}

StressSummary several_perturbations_summary() {
  StressSummary summary = plain_summary();
  summary.perturbations = {Perturbation::listener, Perturbation::hook};
  return summary;
}

StressSummary no_counted_run_summary() {
  StressSummary summary = plain_summary();
  summary.counts = {};
  summary.counts[RaceClass::error] = 3;
  summary.counts[RaceClass::interrupted] = 2;
  return summary;
}

StressSummary reproduced_summary() {
  StressSummary summary = hunt_summary();
  const ReproductionCell cell{250us, 500us, Perturbation::hook, 16};
  summary.reproduction = Reproduction{cell, 30s, {round_of(cell, {7, 40}, {5, 40})}, std::nullopt, false, 3};
  summary.reproduction->reproducer = choose_reproducer(summary.reproduction->rounds);
  return summary;
}

TEST(Baseline, ASummaryGivesTheCountsMeasuredAtTheSameSettings) {
  const BaselineSettings plain{0us, 2ms, Perturbation::listener, 32};
  for (const BaselineCase& c : std::vector<BaselineCase>{
           // Errors and interrupted runs say nothing of the race.
           {"plain_stress", plain_summary, plain, ViolationCount{54, 554}, ""},
           {"plain_other_delays",
            plain_summary,
            {0us, 3ms, Perturbation::listener, 32},
            std::nullopt,
            "it measured other settings: hook delay 0..2 ms there, 0..3 ms here"},
           {"plain_other_perturbation",
            plain_summary,
            {0us, 2ms, Perturbation::hook, 32},
            std::nullopt,
            "it measured other settings: perturbation listener there, hook here"},
           {"plain_other_jobs",
            plain_summary,
            {0us, 2ms, Perturbation::listener, 8},
            std::nullopt,
            "it measured other settings: races in flight 32 there, 8 here"},
           {"reproduction", reproduced_summary, {250us, 500us, Perturbation::hook, 16}, ViolationCount{12, 80}, ""},
           {"reproduction_other_cell",
            reproduced_summary,
            {0us, 2ms, Perturbation::listener, 16},
            std::nullopt,
            "it measured other settings: hook delay 0.25..0.5 ms there, 0..2 ms here"},
           {"reproduction_other_jobs",
            reproduced_summary,
            {250us, 500us, Perturbation::hook, 8},
            std::nullopt,
            "it measured other settings: races in flight 16 there, 8 here"},
           {"reproduction_without_violation",
            [] {
              StressSummary summary = reproduced_summary();
              summary.reproduction->rounds = {round_of(summary.reproduction->start, {0, 40}, {0, 40})};
              summary.reproduction->reproducer = final_reproducer(summary.reproduction->rounds);
              return summary;
            },
            {250us, 500us, Perturbation::hook, 16},
            std::nullopt,
            "its reproduction measured no violation: there is nothing to compare with"},
           {"reproduction_interrupted_while_narrowing",
            [] {
              StressSummary summary = reproduced_summary();
              summary.reproduction->interrupted = true;
              summary.reproduction->reproducer = final_reproducer(summary.reproduction->rounds, true);
              return summary;
            },
            {250us, 500us, Perturbation::hook, 16},
            std::nullopt,
            "its reproduction was interrupted before it measured: there is nothing to compare with"},
           {"plain_several_perturbations", several_perturbations_summary, plain, std::nullopt,
            "it raced several perturbations in turn, this stress one"},
           {"plain_no_counted_run", no_counted_run_summary, plain, std::nullopt,
            "it completed no run that says something of the race"},
           // A hunt's runs had no fixed concurrency: its cells match on delay and perturbation alone.
           {"hunt_cell", hunt_summary, {2ms, 4ms, Perturbation::none, 7}, ViolationCount{2, 42}, ""},
           {"hunt_no_such_bin",
            hunt_summary,
            {2ms, 5ms, Perturbation::none, 7},
            std::nullopt,
            "no bin of its hunt's map is 2..5 ms: its bins are 2 ms wide from 0 ms"},
           {"hunt_bin_without_runs",
            hunt_summary,
            {2ms, 4ms, Perturbation::hook, 7},
            std::nullopt,
            "its hunt raced no run at 2..4 ms with perturbation hook"},
       })
    expect_baseline(c);
}

// One recorder may move the race where another does not: a baseline raced
// with another is refused, one that did not say (older summaries) is taken.
TEST(Baseline, ASummaryTracedByAnotherRecorderIsRefused) {
  auto traced = [] {
    StressSummary summary = plain_summary();
    summary.file_trace = "fanotify";
    return summary;
  };
  for (const BaselineCase& c : std::vector<BaselineCase>{
           {"same_recorder", traced, {0us, 2ms, Perturbation::listener, 32, "fanotify"}, ViolationCount{54, 554}, ""},
           {"other_recorder",
            traced,
            {0us, 2ms, Perturbation::listener, 32, "off"},
            std::nullopt,
            "it measured other settings: file trace fanotify there, off here"},
           {"unsaid_recorder",
            plain_summary,
            {0us, 2ms, Perturbation::listener, 32, "fanotify"},
            ViolationCount{54, 554},
            ""},
       })
    expect_baseline(c);
}

}  // namespace
