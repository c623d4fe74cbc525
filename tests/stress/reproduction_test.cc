// Narrowing a violation down to a command, as values: where a reproduction
// starts, which half it races next, which cell its command races and how
// many runs that command needs.
#include "model/reproduction.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/stress_summary.h"
#include "sample_summaries.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

const ReproductionCell kCell{2ms, 4ms, Perturbation::listener, 32};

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
  EXPECT_NE(reproduction_end_text(reproduction, "stream_hook_race")
                .find("\nafter a fix: stream_hook_race " + *after_fix_arguments(*with) +
                      "\nits runs leave room for errors as often as here (25 of 125 runs): a run that ends in an "
                      "error neither passes nor fails the fix\n"),
            std::string::npos)
      << reproduction_end_text(reproduction, "stream_hook_race");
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
  // The runs at the split point are in both halves, which then add up to more than the round.
  round = round_of(kCell, {9, 80}, {3, 77});
  round.count = {12, 147};
  EXPECT_EQ(reproduction_round_text(0, round),
            "  round 1: 2..4 ms, 12 violations in 147 runs (8.17%); up to 3 ms 9 of 80, from there 3 of 77; the 10 "
            "runs at 3 ms count in both halves (3.0 s)\n");
  round.count = {12, 156};
  EXPECT_NE(reproduction_round_text(0, round).find("; the 1 run at 3 ms counts in both halves ("), std::string::npos);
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
  EXPECT_EQ(reproduction_end_text(reproduction, "stream_hook_race"),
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
  EXPECT_EQ(reproduction_end_text(reproduction, "stream_hook_race"),
            "the reproduction saw no violation in 80 runs here: no command can promise the failure; each failed "
            "run's report re-runs its own settings\n");

  reproduction.rounds = {round_of(kCell, {9, 50}, {9, 50})};
  reproduction.reproducer = choose_reproducer(reproduction.rounds);
  // The commands begin with the program as it was started, so that they run as printed.
  const std::string text = reproduction_end_text(reproduction, "build/stream_hook_race/stream_hook_race");
  const Reproducer& r = *reproduction.reproducer;
  EXPECT_EQ(text.rfind("reproduce: build/stream_hook_race/stream_hook_race " + reproduce_arguments(r) + "\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\nviolations in 18.00% of runs here (18 of 100, 95% interval "), std::string::npos) << text;
  EXPECT_NE(text.find("): this command fails with 99% probability, in about "), std::string::npos) << text;
  EXPECT_NE(text.find("\nafter a fix: build/stream_hook_race/stream_hook_race " + *after_fix_arguments(r) + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("explain:"), std::string::npos) << text;

  // Found without a trace: the same command again, traced by ptrace, which needs no root.
  reproduction.reproducer->untraced = true;
  const std::string untraced = reproduction_end_text(reproduction, "stream_hook_race");
  EXPECT_EQ(untraced.rfind("reproduce: stream_hook_race " + reproduce_arguments(r) + "\nexplain: stream_hook_race " +
                               reproduce_arguments(r) + " --explain ptrace\n",
                           0),
            0u)
      << untraced;
}

}  // namespace
