/*
 * Drives unexercised_race over counts of runs per class and checks when it reports that one path
 * hardly ever won. Each case fills a ClassCounts, and the judgement comes back empty or with the
 * rare signal, how often it was seen and out of how many runs. The cases sit on both sides of two
 * thresholds: twenty counted runs, and one win in a hundred.
 */
#include "model/race_exercise.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct ExerciseCase {
  const char* name;
  std::vector<std::pair<RaceClass, std::uint64_t>> counts;
  std::optional<HuntSignal> rare;  ///< Empty: the race was exercised, or too few runs say so.
  std::uint64_t rare_runs = 0;
  std::uint64_t runs = 0;
};

void PrintTo(const ExerciseCase& c, std::ostream* os) { *os << c.name; }

class Exercise : public testing::TestWithParam<ExerciseCase> {};

TEST_P(Exercise, IsJudgedFromTheRunsEachPathWon) {
  const ExerciseCase& c = GetParam();
  ClassCounts counts;
  // Assigned, not added, so a class listed twice in one case would keep only its last count.
  for (const auto& [race_class, runs] : c.counts) counts[race_class] = runs;
  const std::optional<UnexercisedRace> race = unexercised_race(counts);
  // Fatal on a mismatch, because the lines below dereference both optionals once a race is
  // reported.
  ASSERT_EQ(race.has_value(), c.rare.has_value());
  if (!race) return;
  EXPECT_EQ(race->rare, *c.rare);
  EXPECT_EQ(race->rare_runs, c.rare_runs);
  EXPECT_EQ(race->runs, c.runs);
}

// 2^63 - 1. In counts_past_the_limit, kHuge + 2 and kHuge add up to exactly 2^64, which a 64-bit
// sum wraps to 0; the even split must still read as exercised.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max() / 2;

INSTANTIATE_TEST_SUITE_P(
    RaceExercise, Exercise,
    testing::Values(
        ExerciseCase{"the_listener_always_first", {{RaceClass::stream, 1000}}, HuntSignal::hook_won, 0, 1000},
        ExerciseCase{"the_hook_check_always_first", {{RaceClass::hook, 20}}, HuntSignal::stream_won, 0, 20},
        ExerciseCase{"too_few_runs_to_say", {{RaceClass::stream, 19}}, std::nullopt},
        // Errors and interruptions say nothing of where the paths meet.
        ExerciseCase{"errors_do_not_count_as_runs",
                     {{RaceClass::stream, 19}, {RaceClass::error, 50}, {RaceClass::interrupted, 50}},
                     std::nullopt},
        ExerciseCase{"one_in_a_hundred_is_exercised", {{RaceClass::stream, 99}, {RaceClass::hook, 1}}, std::nullopt},
        ExerciseCase{"fewer_than_one_in_a_hundred_is_not",
                     {{RaceClass::stream, 100}, {RaceClass::hook, 1}},
                     HuntSignal::hook_won,
                     1,
                     101},
        ExerciseCase{"both_paths_won_often", {{RaceClass::stream, 60}, {RaceClass::hook, 40}}, std::nullopt},
        // A violation met the race, however the other runs went.
        ExerciseCase{"a_duplicate_met_the_race", {{RaceClass::stream, 1000}, {RaceClass::duplicated, 1}}, std::nullopt},
        ExerciseCase{"a_loss_met_the_race", {{RaceClass::hook, 1000}, {RaceClass::lost, 1}}, std::nullopt},
        ExerciseCase{"counts_near_the_limit",
                     {{RaceClass::stream, kHuge}, {RaceClass::hook, 1}},
                     HuntSignal::hook_won,
                     1,
                     kHuge + 1},
        ExerciseCase{
            "counts_past_the_limit", {{RaceClass::stream, kHuge + 2}, {RaceClass::hook, kHuge}}, std::nullopt}));

}  // namespace
