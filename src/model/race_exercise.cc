/*
 * Splits a stress's runs into those the stream won and those the hook won, and reports the rarer
 * side when it won too few; a single violation ends the count early, since the race was then met.
 */
#include "model/race_exercise.h"

#include <algorithm>

std::optional<UnexercisedRace> unexercised_race(const ClassCounts& counts) {
  std::uint64_t stream_won = 0;
  std::uint64_t hook_won = 0;
  for (const ClassRow& row : kClassTable) {
    const std::uint64_t runs = counts[row.race_class];
    switch (row.hunt) {
      case HuntSignal::violation:
        if (runs > 0) return std::nullopt;
        break;
      case HuntSignal::stream_won: stream_won += runs; break;
      case HuntSignal::hook_won: hook_won += runs; break;
      case HuntSignal::nothing: break;
    }
  }
  const std::optional<std::uint64_t> runs = checked_sum(stream_won, hook_won);
  if (!runs || *runs < kExerciseMinimumRuns) return std::nullopt;
  UnexercisedRace race;
  race.runs = *runs;
  race.rare = hook_won <= stream_won ? HuntSignal::hook_won : HuntSignal::stream_won;
  race.rare_runs = std::min(hook_won, stream_won);
  // rare / runs < 1 / kExerciseRarity; the product fits, as rare_runs <= runs / 2.
  if (race.rare_runs > *runs / kExerciseRarity) return std::nullopt;
  // Settles what the rounded division lets through: of 1000 runs, 10 rare ones give 1000 and count
  // as exercised, 9 give 900 and are reported.
  if (race.rare_runs * kExerciseRarity >= *runs) return std::nullopt;
  return race;
}
