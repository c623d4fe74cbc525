// Summaries and rounds of a reproduction that tests of several layers read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "model/reproduction.h"
#include "model/stress_summary.h"

/// A round of `cell` whose halves counted `lower` and `upper`.
inline ReproductionRound round_of(ReproductionCell cell, ViolationCount lower, ViolationCount upper) {
  ReproductionRound round;
  round.cell = cell;
  round.lower_half = lower;
  round.upper_half = upper;
  // The middle delay is in both halves; here as if no run had it.
  round.count = {lower.violations + upper.violations, lower.runs + upper.runs};
  round.seconds = 3;
  return round;
}

/// A hunt's summary over 0..20 ms: its most violations in the listener's
/// bin 0, a lost message among errors in the hook's bin 4.
inline StressSummary hunt_summary() {
  using namespace std::chrono_literals;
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
