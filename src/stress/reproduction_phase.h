// Runs a reproduction: rounds of plain stresses that narrow a violating
// cell, then one that measures the best of them (see reproduction.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "model/reproduction.h"
#include "stress/scheduler.h"

/// A narrowing round ends once it has seen this many violations (or at its
/// time slice): enough to tell one half from the other.
inline constexpr std::uint64_t kRoundViolations = 12;
/// The measuring round ends at this many (or when the budget is spent).
/// Stopping at the r-th violation leaves the exact lower bound of the rate
/// as it is for a fixed number of runs, and that bound sizes the command.
inline constexpr std::uint64_t kMeasureViolations = 30;

struct ReproductionPlan {
  std::string tool;
  ReproductionCell start;
  std::chrono::milliseconds budget{0};
  FileRecorder file_recorder = FileRecorder::off;  ///< What its runs record their file traces with.
};

/// Called as each round ends, with its index from 0.
using RoundSink = std::function<void(std::size_t index, const ReproductionRound& round)>;

/// Races round `index` at `cell` for `length`, ending it at `stop_at`
/// violations; `measuring` for the round that measures the chosen cell.
using RoundRacer =
    std::function<ReproductionRound(const ReproductionCell& cell, std::uint32_t index, std::chrono::milliseconds length,
                                    std::uint64_t stop_at, bool measuring)>;
/// What the rounds are timed by: the steady clock, or a test's.
using ReproductionClock = std::function<std::chrono::steady_clock::time_point()>;

/// The rounds of a reproduction as run_reproduction spends its budget on
/// them (see there), each raced by `race` and timed by `now`.
Reproduction reproduce_with(const ReproductionCell& start, std::chrono::milliseconds budget, const RoundRacer& race,
                            const ReproductionClock& now, const RoundSink& on_round);

/// Races rounds from `plan.start` until the budget is spent, an
/// interruption, or the cell is measured; a run still in flight when the
/// budget is spent is ended there, not counted: at most half the budget narrows,
/// each narrowing round taking at most an eighth; the rest measures the
/// best cell found afresh, and the command comes from that round alone
/// (final_reproducer). A command short enough (is_short_enough) ends it
/// early. Each run's result (phase reproduce, its round, runs
/// numbered from 0 in each round) goes to `on_result`.
Reproduction run_reproduction(const ReproductionPlan& plan, const ResultSink& on_result, const RoundSink& on_round,
                              const TickSink& on_tick);
