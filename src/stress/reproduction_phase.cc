#include "stress/reproduction_phase.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/interruption.h"
#include "model/stress_summary.h"
#include "model/verdict.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// A round shorter than this could not finish one race.
constexpr milliseconds kShortestRound{1000};

/// How often the budget's watch looks for the program's interruption.
constexpr milliseconds kInterruptionLook{50};

/// Ends the waits of every run still in flight once the budget is spent
/// (or the program is interrupted): a run whose tool hangs would otherwise
/// hold the phase for its tool runs' own bounds, a minute each. A run cut
/// short ends interrupted, and is not counted.
class BudgetEnd {
 public:
  explicit BudgetEnd(Clock::time_point ends) : watch_([this, ends] { watch(ends); }) {}
  BudgetEnd(const BudgetEnd&) = delete;
  BudgetEnd& operator=(const BudgetEnd&) = delete;
  ~BudgetEnd() {
    {
      std::lock_guard guard(lock_);
      over_ = true;
    }
    wake_.notify_all();
    watch_.join();
  }
  Interruption interruption() const { return switch_.interruption(); }

 private:
  void watch(Clock::time_point ends) {
    std::unique_lock guard(lock_);
    while (!over_ && interruption_signal() == 0 && Clock::now() < ends)
      wake_.wait_until(guard, std::min(ends, Clock::now() + kInterruptionLook));
    if (!over_) switch_.fire();
  }

  InterruptionSwitch switch_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool over_ = false;  ///< The phase has ended: nothing is left to cut.
  std::thread watch_;  ///< Last: it starts once the rest exists.
};

ReproductionRound race_round(const ReproductionPlan& plan, const ReproductionCell& cell, std::uint32_t index,
                             milliseconds length, std::uint64_t stop_at, bool measuring, Interruption runs_end,
                             const ResultSink& on_result, const TickSink& on_tick) {
  StressPlan stress;
  stress.tool = plan.tool;
  stress.file_recorder = plan.file_recorder;
  stress.duration = length;
  stress.jobs = cell.jobs;
  stress.max_fail = stop_at;
  stress.delay_min = cell.delay_min;
  stress.delay_max = cell.delay_max;
  stress.perturbations = {cell.perturbation};
  stress.phase = RunPhase::reproduce;
  stress.round = index;

  // The middle delay belongs to both halves.
  const auto middle = split_point(cell);
  ClassCounts all, lower, upper;
  const StressOutcome outcome = run_stress(
      stress,
      [&](const RaceResult& result) {
        ++all[result.verdict];
        if (result.hook_delay <= middle) ++lower[result.verdict];
        if (result.hook_delay >= middle) ++upper[result.verdict];
        on_result(result);
      },
      on_tick, runs_end);
  ReproductionRound round;
  round.cell = cell;
  round.measuring = measuring;
  round.count = violation_count(all);
  round.lower_half = violation_count(lower);
  round.upper_half = violation_count(upper);
  // The runs that ended but say nothing of the race.
  round.errors = class_rates(all).completed - round.count.runs;
  round.cut_short = all[RaceClass::interrupted];
  round.seconds = outcome.seconds;
  return round;
}

Reproduction finish(Reproduction& reproduction, Clock::time_point started, Clock::time_point now) {
  reproduction.interrupted = interruption_signal() != 0;
  reproduction.reproducer = final_reproducer(reproduction.rounds, reproduction.interrupted);
  reproduction.seconds = std::chrono::duration<double>(now - started).count();
  return std::move(reproduction);
}

}  // namespace

Reproduction reproduce_with(const ReproductionCell& start, milliseconds budget, const RoundRacer& race,
                            const ReproductionClock& now, const RoundSink& on_round) {
  Reproduction reproduction;
  reproduction.start = start;
  reproduction.budget = budget;
  const Clock::time_point started = now();
  const Clock::time_point ends = started + budget;
  const Clock::time_point narrowing_ends = started + budget / 2;
  const auto left_until = [&](Clock::time_point when) {
    return std::chrono::duration_cast<milliseconds>(when - now());
  };
  const auto finish_round = [&](const ReproductionRound& round) {
    reproduction.rounds.push_back(round);
    if (on_round) on_round(reproduction.rounds.size() - 1, round);
  };

  std::optional<ReproductionCell> cell = start;
  while (cell && interruption_signal() == 0 && left_until(narrowing_ends) >= kShortestRound) {
    const milliseconds length = std::min(budget / 8, left_until(narrowing_ends));
    const auto index = static_cast<std::uint32_t>(reproduction.rounds.size());
    finish_round(race(*cell, index, std::max(length, kShortestRound), kRoundViolations, false));
    cell = narrowed_cell(reproduction.rounds.back());
    if (const std::optional<Reproducer> best = choose_reproducer(reproduction.rounds); best && is_short_enough(*best))
      return finish(reproduction, started, now());
  }

  // The measurement goes where the rounds so far promise most; before any
  // violation, where the stress found one.
  const std::optional<Reproducer> so_far = choose_reproducer(reproduction.rounds);
  const ReproductionCell measured = so_far ? so_far->cell : start;
  if (interruption_signal() == 0 && left_until(ends) >= kShortestRound) {
    const auto index = static_cast<std::uint32_t>(reproduction.rounds.size());
    finish_round(race(measured, index, left_until(ends), kMeasureViolations, true));
  }
  return finish(reproduction, started, now());
}

Reproduction run_reproduction(const ReproductionPlan& plan, const ResultSink& on_result, const RoundSink& on_round,
                              const TickSink& on_tick) {
  const BudgetEnd budget_end(Clock::now() + plan.budget);
  Reproduction reproduction = reproduce_with(
      plan.start, plan.budget,
      [&](const ReproductionCell& cell, std::uint32_t index, milliseconds length, std::uint64_t stop_at,
          bool measuring) {
        return race_round(plan, cell, index, length, stop_at, measuring, budget_end.interruption(), on_result, on_tick);
      },
      [] { return Clock::now(); }, on_round);
  if (reproduction.reproducer) reproduction.reproducer->untraced = plan.file_recorder == FileRecorder::off;
  return reproduction;
}
