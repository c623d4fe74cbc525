/*
 * Derives each run's delay, perturbation and shard from its global number and the settings alone,
 * so a repeated run gets the same ones.
 */
#include "model/stress_plan.h"

std::chrono::microseconds hook_delay_for_run(std::uint64_t run, std::chrono::microseconds min,
                                             std::chrono::microseconds max) {
  const auto step = static_cast<std::int64_t>(run % 11);
  const std::int64_t span = (max - min).count();
  // Adding 5 before the division rounds halves up: a span of 25 us at step 1 gives 30 / 10 = 3.
  return min + std::chrono::microseconds((span * step + 5) / 10);
}

Perturbation perturbation_for_run(std::uint64_t run, const std::vector<Perturbation>& perturbations) {
  if (perturbations.empty()) return Perturbation::none;
  return perturbations[run % perturbations.size()];
}

bool run_in_shard(std::uint64_t run, std::uint64_t total, std::uint64_t index) {
  return total != 0 && run % total == index;
}

std::optional<std::uint64_t> planned_runs(const StressPlan& plan) {
  if (plan.only_run) return 1;
  if (!plan.runs) return std::nullopt;
  const std::uint64_t runs = *plan.runs;
  // Also catches runs == 0, where runs - 1 below would wrap.
  if (plan.shard_index >= runs) return 0;
  // Runs index, index + total, ... below runs; written so that nothing wraps.
  return (runs - 1 - plan.shard_index) / plan.shard_total + 1;
}
