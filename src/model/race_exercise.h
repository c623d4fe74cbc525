// Whether a stress's runs met the race at all. A passing run is delivered by
// one path only, so a stress in which one of the two paths (nearly) never
// delivered first raced at settings where the paths do not meet: its pass
// says little of the promise.
#pragma once

#include <cstdint>
#include <optional>

#include "model/stress_summary.h"
#include "model/verdict.h"

/// Fewer runs than this that either path could have won say nothing either way.
inline constexpr std::uint64_t kExerciseMinimumRuns = 20;
/// A path that delivered first in fewer than one run in this many (nearly) never did.
inline constexpr std::uint64_t kExerciseRarity = 100;

/// A stress whose runs one path (nearly) never won.
struct UnexercisedRace {
  HuntSignal rare = HuntSignal::hook_won;  ///< The path that (nearly) never delivered first.
  std::uint64_t rare_runs = 0;             ///< Runs it delivered alone.
  std::uint64_t runs = 0;                  ///< Runs that either path delivered alone.
};

/// The stress did not exercise the race: no violation, at least
/// kExerciseMinimumRuns runs delivered by one path alone, and one path
/// delivered in fewer than one in kExerciseRarity of them. Empty otherwise,
/// a stress that found a violation included (it met the race).
std::optional<UnexercisedRace> unexercised_race(const ClassCounts& counts);
