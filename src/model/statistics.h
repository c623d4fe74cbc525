// How sure a stress can be about a failure rate: exact binomial intervals,
// and percentages that never round in the reader's favour.
#pragma once

#include <cstdint>
#include <string>

/// A range of failure probabilities, each end in [0, 1].
struct RateInterval {
  double lower = 0;
  double upper = 1;
  bool operator==(const RateInterval&) const = default;
};

/// Two-sided exact (Clopper-Pearson) interval for `failures` out of `runs` at
/// `confidence` (in (0, 1)); {0, 1} for no runs. Throws std::invalid_argument
/// when failures > runs or the confidence is out of range.
RateInterval clopper_pearson(std::uint64_t failures, std::uint64_t runs, double confidence = 0.95);

/// The failure rate that `runs` runs without a failure rule out at `confidence`:
/// 1 - (1 - confidence)^(1/runs); 1 for no runs.
double zero_failure_bound(std::uint64_t runs, double confidence = 0.95);

/// `fraction` as a percentage with `decimals` (0..9) decimals and a "%" sign,
/// rounded up: for upper bounds ("below 4.96%").
std::string percent_rounded_up(double fraction, int decimals);

/// `fraction` as a percentage with `decimals` (0..9) decimals and a "%" sign,
/// rounded down: for lower bounds.
std::string percent_rounded_down(double fraction, int decimals);

/// "1.60% to 4.24%": the interval widened, never narrowed, by the rounding.
std::string percent_interval(const RateInterval& interval, int decimals = 2);
